#include "worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

// Messages from the child, each a tag byte and its fields in the machine's
// own layout (both ends are the same program):
//   'S' code              a stage begins; a child that ends now answers code
//   'X'                   the child ends after this request
//   'E' code              the request failed with code
//   'D' u64 ms, u32 n, n floats   the request is done
// The request goes the other way as a u64 length and the line's bytes.

namespace {

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The child's end of the reply pipe, for the stage hook.
int g_reply_fd = -1;
ErrorCode g_stage = ErrorCode::noSpeech;

void tell_stage(ErrorCode code) {
    g_stage = code;
    const char message[2] = {'S', static_cast<char>(code)};
    (void)write_all(g_reply_fd, message, sizeof message);
}

void reply(int fd, const SynthesisOutcome& outcome) {
    std::string message;
    if (const auto* done = std::get_if<SpeechResult>(&outcome)) {
        const uint32_t n = static_cast<uint32_t>(done->peaks.size());
        message.push_back('D');
        message.append(reinterpret_cast<const char*>(&done->duration_ms), sizeof done->duration_ms);
        message.append(reinterpret_cast<const char*>(&n), sizeof n);
        message.append(reinterpret_cast<const char*>(done->peaks.data()), n * sizeof(float));
    } else {
        message.push_back('E');
        message.push_back(static_cast<char>(std::get<ErrorCode>(outcome)));
    }
    (void)write_all(fd, message.data(), message.size());
}

// The child: one request at a time until the loop closes the request pipe.
[[noreturn]] void serve(int requests, int replies) {
    g_reply_fd = replies;
    EngineCache cache;
    std::string line;
    uint64_t size = 0;
    while (read_all(requests, &size, sizeof size)) {
        try {
            line.resize(size);
        } catch (...) {
            break;  // the loop answers for a child that ends
        }
        if (!read_all(requests, line.data(), line.size())) break;
        tell_stage(ErrorCode::noSpeech);
        SynthesisOutcome outcome = ErrorCode::request;
        try {
            std::optional<Request> request = decode_request(line);
            if (request) outcome = synthesize_speech(*request, cache, &tell_stage);
        } catch (...) {
            // Memory ran out in the engine's own code: that stage fails, and
            // the cached engine stays.
            outcome = g_stage;
        }
        // An engine the library could not create may have left its state
        // half made (after memory ran out, no later engine could be created
        // here): the next request gets a fresh child.
        const auto* error = std::get_if<ErrorCode>(&outcome);
        const bool retire = error && *error == ErrorCode::model && !cache;
        if (retire) (void)write_all(replies, "X", 1);
        reply(replies, outcome);
        if (retire) break;
    }
    release_engine(cache);
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace

SynthesisWorker::~SynthesisWorker() {
    stop();
}

bool SynthesisWorker::start() {
    int requests[2], replies[2];
    if (pipe2(requests, O_CLOEXEC) != 0) return false;
    if (pipe2(replies, O_CLOEXEC) != 0) {
        close(requests[0]);
        close(requests[1]);
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A child left behind by a killed loop would keep computing and
        // holding the event channel open.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        close(requests[1]);
        close(replies[0]);
        serve(requests[0], replies[1]);
    }
    close(requests[0]);
    close(replies[1]);
    if (pid < 0) {
        close(requests[1]);
        close(replies[0]);
        return false;
    }
    pid_ = pid;
    to_child_ = requests[1];
    from_child_ = replies[0];
    served_ = false;
    return true;
}

bool SynthesisWorker::exited() {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == pid_;
}

void SynthesisWorker::forget() {
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
    to_child_ = from_child_ = -1;
    pid_ = -1;
}

void SynthesisWorker::reap() {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void SynthesisWorker::discard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    reap();
    forget();
}

void SynthesisWorker::stop() {
    if (pid_ <= 0) return;
    // The child sees the end of its requests, releases the engine and ends.
    close(to_child_);
    to_child_ = -1;
    reap();
    forget();
}

SynthesisOutcome SynthesisWorker::synthesize(std::string_view line) {
    // A child that ended while it waited (killed for its memory, say) is
    // replaced before it is given the request.
    if (pid_ > 0 && exited()) forget();
    for (int attempt = 0;; ++attempt) {
        if (pid_ <= 0 && !start()) return ErrorCode::model;
        const uint64_t size = line.size();
        const bool sent = write_all(to_child_, &size, sizeof size) && write_all(to_child_, line.data(), line.size());
        ErrorCode stage = ErrorCode::noSpeech;
        bool begun = false, ending = false;
        std::optional<SynthesisOutcome> outcome;
        char tag = 0;
        while (sent && !outcome && read_all(from_child_, &tag, 1)) {
            char code = 0;
            SpeechResult done;
            uint32_t n = 0;
            if (tag == 'S' && read_all(from_child_, &code, 1)) {
                stage = static_cast<ErrorCode>(code);
                begun = true;
            } else if (tag == 'X') {
                ending = true;
            } else if (tag == 'E' && read_all(from_child_, &code, 1)) {
                outcome = static_cast<ErrorCode>(code);
            } else if (tag == 'D' && read_all(from_child_, &done.duration_ms, sizeof done.duration_ms) &&
                       read_all(from_child_, &n, sizeof n)) {
                done.peaks.resize(n);
                if (!read_all(from_child_, done.peaks.data(), n * sizeof(float))) break;
                outcome = std::move(done);
            } else {
                break;
            }
        }
        if (outcome) {
            served_ = true;
            if (ending) {
                reap();
                forget();
            }
            return std::move(*outcome);
        }
        // The child ended before it answered.
        const bool had_served = served_;
        discard();
        // One that had served before and ended before this request reached it
        // ended on its own; a fresh one gets the request.
        if (!begun && had_served && attempt == 0) continue;
        return stage;
    }
}
