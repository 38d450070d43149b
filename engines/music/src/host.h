// The music engine program's spine: the request line, the device choice, the
// event lines, the two compose drivers, the raw output file and progress.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "request.h"
#include "synth.h"

struct ModelStore;
struct yyjson_val;

// Serves one request line: writes the event lines and returns the exit
// status (0 after the device reply or "done", 1 after an error line).
int run(const std::string& line);

// Request-line fields. Only a key's first occurrence counts; a first
// occurrence of the wrong type reads as absent.
std::string string_field(yyjson_val* obj, const char* key);  // "" unless a string; up to its first zero byte
int32_t int_field(yyjson_val* obj, const char* key);         // low 32 bits of a JSON integer, else 0
float number_field(yyjson_val* obj, const char* key);        // any JSON number as float, else 0
bool true_field(yyjson_val* obj, const char* key);           // only the literal true
uint64_t bytes_field(yyjson_val* obj, const char* key);      // JSON integer as its 64-bit pattern, else 0
int64_t seed_field(yyjson_val* obj, const char* key);        // non-negative JSON integer as int64, else -1

// What a "compose" line asks for: the record plus the values that drive the
// compose but are not stored in it.
struct ComposeLine {
    AceRequest req;
    bool song = false;
    int32_t seconds = 0;
    std::string output;
    std::string lm;
    std::string dit;
};
void read_compose_line(yyjson_val* root, ComposeLine* out);
// Caption, lyrics, output, lm and dit non-empty; seconds and steps at least 1.
bool compose_line_valid(const ComposeLine& line);

// One graphics-device candidate as ggml describes it.
struct DeviceDesc {
    std::string name;
    std::string description;
    bool gpu = false;
    uint64_t total = 0;  // total memory in bytes
};

constexpr uint64_t kDeviceThreshold = 3670016000ull;  // 3500 MiB

// The GPU with the most total memory, at least max(graphics_memory, 3500 MiB)
// (the later one among equals); -1 for none.
int choose_device(const std::vector<DeviceDesc>& devices, bool cpu_only, uint64_t graphics_memory);

// ggml's devices in index order; memory is asked of GPUs only.
std::vector<DeviceDesc> list_devices();

// Event lines on the event stream, each flushed at once. The stream is
// standard output's channel (the program keeps it apart from what else
// writes to standard output); null, the default, is standard output itself.
void set_event_stream(FILE* stream);
void emit(const std::string& line);
// Flushes the event stream and standard output, as the program's end does.
void flush_events();
void fail(const char* code);
std::string quote(const char* text);  // JSON string; "" for text that is not UTF-8
std::string device_line(const DeviceDesc* chosen);

// Progress callback state; tick(&span) turns stage calls into progress lines.
struct ProgressSpan {
    float start;
    float span;
    float total;
    float count;
    int32_t last_permille;
};
bool tick(void* span);

// Audio codes as texts, split at commas and joined back.
std::vector<std::string> split_codes(const std::string& text);
std::string join_codes(const std::vector<std::string>& codes);
// Drops everything from the first run of 10 equal adjacent codes on.
void cut_repeated_codes(std::vector<std::string>* codes);

// One language-model run: the request in, the completed request out.
using LmRun = std::function<bool(const AceRequest& in, AceRequest* out)>;

// Drivers over any LM run; compose and compose_song bind run_lm.
bool compose_with(const LmRun& run, const AceRequest& in, int32_t seconds, AceRequest* out);
bool compose_song_with(const LmRun& run, const AceRequest& in, int32_t seconds, AceRequest* out);

bool compose(ModelStore* store, const AceRequest& in, const std::string& lm_path, int32_t seconds, AceRequest* out);
bool compose_song(ModelStore* store, const AceRequest& in, const std::string& lm_path, int32_t seconds,
                  AceRequest* out);
bool run_lm(ModelStore* store, const std::string& lm_path, AceRequest req, AceRequest* out);

// Seed for attempt a: adds a while staying non-negative (wraps modulo 2^63,
// which keeps the low 32 bits the language model samples with).
int64_t seed_for_attempt(int64_t seed, int a);
// Sequence room for one language-model run, bounded to int32.
int32_t lm_max_seq(const AceRequest& req);
// Expected callback calls of the VAE stage: one per tile.
float vae_tick_total(float duration, int32_t chunk, int32_t overlap);

bool synthesize(ModelStore* store, AceRequest req, const std::string& dit_path, AceAudio* out);
// The VAE stage succeeded and gave at least one sample; no samples is a
// failed synthesis, never an empty piece.
bool synth_produced_audio(int vae_result, const AceAudio& audio);

// Interleaved little-endian float32 stereo, 8 bytes per frame, no header.
bool write_audio(const char* path, const AceAudio& audio);
