// The cached synthesis engine lives in a child process of the request loop.
//
// The library ends its process on some model files it cannot read (it calls
// exit on a voice file of the wrong size or a JSON file that does not parse,
// and a crash or memory running out end it just as well), and no check before
// creating an engine can know every such case. So the engine is created and
// used in a child forked from the loop, which stays one thread and never loads
// a model: when the child ends, the request is still answered with the code of
// the stage it was in, and the next request gets a fresh child. The child
// writes the progress lines itself; the loop writes every final line.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "engine.h"

class SynthesisWorker {
public:
    SynthesisWorker() = default;
    SynthesisWorker(const SynthesisWorker&) = delete;
    SynthesisWorker& operator=(const SynthesisWorker&) = delete;
    ~SynthesisWorker();

    // synthesize_speech in the child, with the one engine cache the child
    // keeps across requests. `line` is a request line that decodes (the child
    // decodes it again). A child that cannot be started is "model".
    SynthesisOutcome synthesize(std::string_view line);

    // Lets the child release its engine and waits for it to end.
    void stop();

private:
    bool start();
    bool exited();  // reaps a child that has ended
    void reap();
    void forget();   // the pipes closed, no child
    void discard();  // the child killed and reaped

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool served_ = false;  // the child has answered a request
};
