// The line protocol between the application and the speech engine: the
// request record, the event lines and the engine's error codes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum class Family { kokoro, kitten, supertonic, pocket };

enum class ErrorCode { model, noSpeech, output, reference, request };

struct Request {
    std::string text;
    Family family = Family::kokoro;
    std::string model;
    std::string language;
    int32_t speaker = 0;
    float speed = 1.0f;
    float pause = 1.0f;
    uint64_t threads = 0;
    int32_t steps = 0;
    std::optional<std::string> reference;
    std::string output;
};

struct ProgressEvent {
    float value;
};
struct DoneEvent {
    uint64_t duration_ms;
    std::vector<float> peaks;
};
struct ErrorEvent {
    ErrorCode code;
};
using SpeechEvent = std::variant<ProgressEvent, DoneEvent, ErrorEvent>;

const char* error_code_name(ErrorCode code);

// Strict decoding of one request line (without its line end); nothing on any
// failure, whatever the reason.
std::optional<Request> decode_request(std::string_view line);

// The event as one compact JSON line, final "\n" included.
std::string format_event(const SpeechEvent& event);

// Writes the event line under the output lock and flushes; failures are ignored.
void emit_event(const SpeechEvent& event);

// The library's progress hook: one progress event, then 1 (go on).
int progress_callback(float progress);

// Where event lines go (standard output unless a test redirects them).
void set_event_output(FILE* stream);
