/*
 * Answers one JSON request line with event lines on a stream and, for a compose request, a raw
 * audio file. Control passes from run to serve, which parses the line and picks a device, and on
 * to serve_compose, which checks the fields, enters the models folder, plans the piece with the
 * language model, synthesizes it and writes the samples. The two model stages share one store and
 * hand over an AceRequest whose audio codes and duration the first stage filled in. Progress is
 * split between them as 0 to 0.25 for the language model, then 0.25 to 0.6 and 0.6 to 1 for
 * synthesis. A step that fails answers with an error line and status 1.
 */
#include "host.h"

#include <yyjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml_log.h"
#include "lm.h"
#include "loaders.h"
#include "out_of_memory.h"
#include "pipeline.h"
#include "saturate.h"
#include "store.h"

// Fixed model files, looked up in the models folder.
static const char* const kTextEncoderFile = "Qwen3-Embedding-0.6B-Q8_0.gguf";
// Both names are relative, so they resolve only after serve_compose has changed into the models
// folder.
static const char* const kVaeFile = "vae-BF16.gguf";

// ---- request-line fields --------------------------------------------------------

static yyjson_val* first(yyjson_val* obj, const char* key) {
    // A missing key gives null, and the yyjson_is_ tests answer false for null, so the field
    // readers below need no check of their own before falling back to their default.
    return yyjson_obj_getn(obj, key, std::strlen(key));
}

std::string string_field(yyjson_val* obj, const char* key) {
    yyjson_val* v = first(obj, key);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v)) : std::string();
}

int32_t int_field(yyjson_val* obj, const char* key) {
    yyjson_val* v = first(obj, key);
    // Going through uint32_t keeps the low 32 bits instead of saturating: 4294967297 reads as 1
    // and 4294967295 as -1.
    if (yyjson_is_uint(v)) return static_cast<int32_t>(static_cast<uint32_t>(yyjson_get_uint(v)));
    if (yyjson_is_sint(v)) return static_cast<int32_t>(static_cast<uint32_t>(yyjson_get_sint(v)));
    return 0;
}

float number_field(yyjson_val* obj, const char* key) {
    yyjson_val* v = first(obj, key);
    if (yyjson_is_uint(v)) return static_cast<float>(yyjson_get_uint(v));
    if (yyjson_is_sint(v)) return static_cast<float>(yyjson_get_sint(v));
    if (yyjson_is_real(v)) return static_cast<float>(yyjson_get_real(v));
    return 0.0f;
}

bool true_field(yyjson_val* obj, const char* key) {
    return yyjson_is_true(first(obj, key));
}

uint64_t bytes_field(yyjson_val* obj, const char* key) {
    yyjson_val* v = first(obj, key);
    if (yyjson_is_uint(v)) return yyjson_get_uint(v);
    if (yyjson_is_sint(v)) return static_cast<uint64_t>(yyjson_get_sint(v));
    return 0;
}

int64_t seed_field(yyjson_val* obj, const char* key) {
    yyjson_val* v = first(obj, key);
    if (yyjson_is_uint(v)) return static_cast<int64_t>(yyjson_get_uint(v));  // 2^63 and above wrap negative
    if (yyjson_is_sint(v) && yyjson_get_sint(v) >= 0) return yyjson_get_sint(v);
    return -1;
}

void read_compose_line(yyjson_val* root, ComposeLine* c) {
    AceRequest& req = c->req;
    // Defaults survive just for what is not assigned below. An absent bpm or guidance is stored as
    // 0, while an absent or zero creativity leaves the default temperature in place.
    request_init(&req);
    req.caption = string_field(root, "prompt");
    c->song = true_field(root, "song");
    if (c->song) {
        req.lyrics = string_field(root, "lyrics");
        req.vocal_language = string_field(root, "language");
    } else {
        // The fixed text keeps the lyrics non-empty, so compose_line_valid can reject empty lyrics
        // for songs alone, and ace_lm_generate, called in mode 0, keeps these lyrics rather than
        // writing its own.
        req.lyrics = "[Instrumental]";
        req.vocal_language.clear();
    }
    req.keyscale = string_field(root, "key");
    req.bpm = int_field(root, "bpm");
    c->seconds = int_field(root, "seconds");
    c->output = string_field(root, "output");
    c->lm = string_field(root, "lm");
    c->dit = string_field(root, "dit");
    req.inference_steps = int_field(root, "steps");
    req.guidance_scale = number_field(root, "guidance");
    const float creativity = number_field(root, "creativity");
    if (creativity > 0.0f) req.lm_temperature = creativity;
    // Both stages start from the same seed; compose_with later shifts lm_seed alone between
    // attempts, so the synthesis seed stays as asked.
    req.seed = req.lm_seed = seed_field(root, "seed");
}

bool compose_line_valid(const ComposeLine& c) {
    // The lower bounds also catch numbers that wrapped in int_field: seconds given as 4294967295
    // arrives here as -1 and is refused.
    return !c.req.caption.empty() && !c.req.lyrics.empty() && !c.output.empty() && !c.lm.empty() && !c.dit.empty() &&
           c.seconds >= 1 && c.req.inference_steps >= 1;
}

// ---- device choice ----------------------------------------------------------------

int choose_device(const std::vector<DeviceDesc>& devices, bool cpu_only, uint64_t graphics_memory) {
    if (cpu_only) return -1;
    // The caller can raise the floor but not lower it. A negative graphicsMemory comes out of
    // bytes_field as a huge unsigned value, which no real device reaches, so the choice stays -1.
    uint64_t threshold = std::max(graphics_memory, kDeviceThreshold);
    int choice = -1;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!devices[i].gpu) continue;
        // The threshold follows the largest total seen, and accepting equality lets a later equal
        // device win. Totals of 4, 8, 6 and 8 billion bytes with the default floor choose index 0,
        // then 1, keep 1, and end at 3.
        if (devices[i].total >= threshold) choice = static_cast<int>(i);
        if (devices[i].total > threshold) threshold = devices[i].total;
    }
    return choice;
}

std::vector<DeviceDesc> list_devices() {
    std::vector<DeviceDesc> out;
    // The count is asked again after every device, as backends may register more.
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        DeviceDesc d;
        const char* name = ggml_backend_dev_name(dev);
        const char* desc = ggml_backend_dev_description(dev);
        // Building a std::string from a null pointer is undefined, so a missing text becomes an
        // empty one.
        d.name = name ? name : "";
        d.description = desc ? desc : "";
        d.gpu = ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_GPU;
        if (d.gpu) {
            size_t free_mem = 0, total_mem = 0;
            ggml_backend_dev_memory(dev, &free_mem, &total_mem);
            d.total = total_mem;
        }
        out.push_back(std::move(d));
    }
    return out;
}

// ---- events -------------------------------------------------------------------------

namespace {
FILE* g_events = nullptr;  // null: standard output

FILE* events() {
    return g_events ? g_events : stdout;
}
}  // namespace

void set_event_stream(FILE* stream) {
    g_events = stream;
}

void emit(const std::string& line) {
    FILE* out = events();
    // Writing by length rather than through a format string sends percent signs, as a device
    // description may hold, out unchanged.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

void flush_events() {
    std::fflush(events());
    std::fflush(stdout);
}

// The code goes into the JSON unescaped, so it must be plain text without quotes or backslashes;
// the callers here pass the literals request, engine, model and output.
void fail(const char* code) {
    // Written without allocating: it also answers for memory that ran out.
    FILE* out = events();
    std::fprintf(out, "{\"event\":\"error\",\"code\":\"%s\"}\n", code);
    std::fflush(out);
}

std::string quote(const char* text) {
    // Failure travels down the chain as null: no document gives no value, no value gives no text,
    // and the result is then an empty JSON string. The caller gets valid JSON either way.
    yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val* v = yyjson_mut_strcpy(doc, text ? text : "");
    size_t len = 0;
    char* json = v ? yyjson_mut_val_write(v, YYJSON_WRITE_NOFLAG, &len) : nullptr;
    std::string out = json ? std::string(json, len) : std::string("\"\"");
    // With no custom allocator yyjson returns malloc memory, which the caller must free; freeing
    // null after a failed write does nothing.
    std::free(json);
    yyjson_mut_doc_free(doc);
    return out;
}

std::string device_line(const DeviceDesc* chosen) {
    return std::string("{\"event\":\"device\",\"gpu\":") + (chosen ? quote(chosen->description.c_str()) : "null") + "}";
}

// ---- progress -------------------------------------------------------------------

bool tick(void* p) {
    ProgressSpan* s = static_cast<ProgressSpan*>(p);
    // Capping at 1 keeps a stage that makes more calls than expected from running into the next
    // stage's share. A total of zero counts as finished, which avoids 0/0.
    float fraction = s->total == 0.0f ? 1.0f : std::min(s->count / s->total, 1.0f);
    if (fraction != fraction) fraction = 1.0f;  // a NaN total must not reach the integer conversion
    // The count is read before it is raised, so a stage's first call reports its start. With start
    // 0, span 0.25 and total 600, the call that finds count 300 has fraction 0.5 and reports
    // 0.125.
    float value = std::fmaf(s->span, fraction, s->start);
    int32_t permille = saturate_i32(value * 1000.0f);
    s->count += 1.0f;
    // At most one line goes out per change of a thousandth, however many calls arrive. Spans start
    // with last_permille at -1, so the first call speaks even when its value is 0.
    if (permille != s->last_permille) {
        s->last_permille = permille;
        char line[64];
        std::snprintf(line, sizeof line, "{\"event\":\"progress\",\"value\":%f}", permille / 1000.0);
        emit(line);
    }
    return false;
}

// ---- audio codes ------------------------------------------------------------------

std::vector<std::string> split_codes(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            if (start < text.size()) out.push_back(text.substr(start));  // no empty element after a trailing comma
            break;
        }
        // Empty pieces between commas are kept: "1,,2" gives three elements, the middle one empty.
        // They count towards the length that the compose drivers measure.
        out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::string join_codes(const std::vector<std::string>& codes) {
    std::string out;
    for (const std::string& c : codes) {
        if (!out.empty()) out.push_back(',');
        out += c;
    }
    return out;
}

void cut_repeated_codes(std::vector<std::string>* codes) {
    if (codes->size() < 2) return;
    int run = 1;
    for (size_t k = 0; k + 1 < codes->size(); ++k) {
        // A run counts its own first element, so ten equal codes need nine matching neighbours.
        // With two other codes followed by ten equal ones, run reaches 10 at k = 10 and the list
        // is cut to 2: the whole run goes, not just its tail.
        run = ((*codes)[k + 1] == (*codes)[k]) ? run + 1 : 1;
        if (run == 10) {
            codes->resize(k - 8);  // the run starts at k - 8
            return;
        }
    }
}

// ---- compose drivers ------------------------------------------------------------

int64_t seed_for_attempt(int64_t seed, int a) {
    // A negative seed is passed on unchanged, and run_lm resolves it on its own copy of the
    // request, anew for each attempt.
    if (seed < 0) return seed;
    uint64_t sum = static_cast<uint64_t>(seed) + static_cast<uint64_t>(a);
    return static_cast<int64_t>(sum & static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

// Makes up to three runs, each asking for a longer piece, and keeps the longest result after the
// repeat cut. For 60 seconds the target is 300 codes and the step 30, so the runs ask for 90, 120
// and 150 seconds and stop as soon as 300 codes are in hand.
bool compose_with(const LmRun& run, const AceRequest& in, int32_t seconds, AceRequest* out) {
    // 64-bit: five codes per second and the longer asks overflow int32 near its top.
    const int64_t target = 5 * static_cast<int64_t>(seconds);
    const int64_t step = seconds / 4 + 15;
    std::vector<std::string> best;
    for (int a = 0; a < 3 && static_cast<int64_t>(best.size()) < target; ++a) {
        AceRequest req = in;
        req.duration = static_cast<float>(seconds + step * (a + 1));
        req.lm_seed = seed_for_attempt(req.lm_seed, a);
        AceRequest got;
        // A failed run ends the whole compose, even when an earlier attempt already left usable
        // codes; out may then hold that earlier attempt's record.
        if (!run(req, &got)) return false;
        std::vector<std::string> codes = split_codes(got.audio_codes);
        cut_repeated_codes(&codes);
        // On a tie the earlier attempt stays. The record is copied together with its codes, so the
        // caption and metadata in out belong to the run whose codes are kept.
        if (codes.size() > best.size()) {
            best = std::move(codes);
            *out = got;
        }
    }
    if (best.empty()) return false;
    if (static_cast<int64_t>(best.size()) > target) best.resize(static_cast<size_t>(target));
    out->audio_codes = join_codes(best);
    // The duration follows the codes actually kept, at five per second: if the best attempt gave
    // 240 codes, the piece is 48 seconds long even when 60 were asked for.
    out->duration = static_cast<float>(best.size()) / 5.0f;
    return true;
}

// Makes a single run at the asked duration and, unlike compose_with, neither retries nor trims to
// a target, so the song is as long as the codes it got. The run writes straight into out, which
// may be partly filled when this returns false.
bool compose_song_with(const LmRun& run, const AceRequest& in, int32_t seconds, AceRequest* out) {
    AceRequest req = in;
    req.duration = static_cast<float>(seconds);
    if (!run(req, out)) return false;
    std::vector<std::string> codes = split_codes(out->audio_codes);
    cut_repeated_codes(&codes);
    if (codes.empty()) return false;
    out->audio_codes = join_codes(codes);
    out->duration = static_cast<float>(codes.size()) / 5.0f;
    return true;
}

bool compose(ModelStore* store, const AceRequest& in, const std::string& lm_path, int32_t seconds, AceRequest* out) {
    return compose_with([&](const AceRequest& r, AceRequest* o) { return run_lm(store, lm_path, r, o); }, in, seconds,
                        out);
}

bool compose_song(ModelStore* store, const AceRequest& in, const std::string& lm_path, int32_t seconds,
                  AceRequest* out) {
    return compose_song_with([&](const AceRequest& r, AceRequest* o) { return run_lm(store, lm_path, r, o); }, in,
                             seconds, out);
}

int32_t lm_max_seq(const AceRequest& req) {
    int64_t lyric_bytes = static_cast<int64_t>(std::min<size_t>(req.lyrics.size(), INT32_MAX));
    // Both terms are bounded to 32 bits before the sum, so the 64-bit arithmetic cannot overflow.
    // With 1000 lyric bytes and 90 seconds the result is 1000 + 450 + 3072 = 4522; if a prompt
    // still needs more, HeldModel::ensure_room reloads with larger sets.
    int64_t whole_seconds = clamp_i32(saturate_i64(req.duration));
    return clamp_i32(lyric_bytes + whole_seconds * 5 + 3072);
}

bool run_lm(ModelStore* store, const std::string& lm_path, AceRequest req, AceRequest* out) {
    AceLmParams params;
    ace_lm_default_params(&params);
    // The handle keeps this pointer and uses it again to find the tokenizer, so lm_path must live
    // until ace_lm_free; as a parameter held by reference it does.
    params.model_path = lm_path.c_str();
    params.max_batch = 1;
    params.max_seq = lm_max_seq(req);
    request_resolve_lm_seed(&req);
    AceLm* lm = ace_lm_load(store, &params);
    if (!lm) return false;
    // The expected number of calls is five per second plus 150, so 600 for 90 seconds. Each run
    // makes its own span, so a second attempt in compose_with reports from 0 again.
    ProgressSpan span{0.0f, 0.25f, std::fmaf(5.0f, req.duration, 150.0f), 0.0f, -1};
    request_init(out);
    int rc = ace_lm_generate(lm, &req, 1, out, nullptr, nullptr, tick, &span, 0);
    ace_lm_free(lm);
    return rc == 0;
}

// ---- synthesis and output ---------------------------------------------------------

float vae_tick_total(float duration, int32_t chunk, int32_t overlap) {
    // Neighbouring tiles overlap on both sides, so a tile adds chunk minus twice the overlap. With
    // chunk 256 and an overlap of 64 that is 128; 60 seconds make 1500 steps, hence 12 tiles.
    float tile = static_cast<float>(chunk) - 2.0f * static_cast<float>(overlap);
    return std::max(std::ceil(duration * 5.0f * 5.0f / tile), 1.0f);
}

bool synthesize(ModelStore* store, AceRequest req, const std::string& dit_path, AceAudio* out) {
    AceSynthParams params;
    ace_synth_default_params(&params);
    params.text_encoder_path = kTextEncoderFile;
    params.dit_path = dit_path.c_str();
    params.vae_path = kVaeFile;
    params.vae_chunk = 256;
    request_resolve_seed(&req);
    AceSynth* synth = ace_synth_load(store, &params);
    if (!synth) return false;
    // One call is expected per inference step, and compose_line_valid has already made sure there
    // is at least one.
    ProgressSpan dit{0.25f, 0.35f, static_cast<float>(req.inference_steps), 0.0f, -1};
    AceSynthJob* job =
        ace_synth_job_run_dit(synth, &req, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 1, tick, &dit);
    if (!job) {
        ace_synth_free(synth);
        return false;
    }
    ProgressSpan vae{0.6f, 0.4f, vae_tick_total(req.duration, params.vae_chunk, params.vae_overlap), 0.0f, -1};
    int rc = ace_synth_job_run_vae(synth, job, out, tick, &vae);
    // Released in reverse order of creation, the job before the synth it was made from. The
    // samples are reached through out from here on.
    ace_synth_job_free(job);
    ace_synth_free(synth);
    return synth_produced_audio(rc, *out);
}

bool synth_produced_audio(int vae_result, const AceAudio& audio) {
    return vae_result == 0 && audio.samples != nullptr && audio.n_samples > 0;
}

static void put_le32(unsigned char* dst, float f) {
    uint32_t u;
    // Copying the bits avoids reading a float through an integer pointer, and the shifts fix the
    // byte order whatever the machine: 1.0f is 0x3F800000 and is written as 00 00 80 3F.
    std::memcpy(&u, &f, sizeof u);
    dst[0] = static_cast<unsigned char>(u);
    dst[1] = static_cast<unsigned char>(u >> 8);
    dst[2] = static_cast<unsigned char>(u >> 16);
    dst[3] = static_cast<unsigned char>(u >> 24);
}

bool write_audio(const char* path, const AceAudio& audio) {
    if (audio.n_samples < 0 || (audio.n_samples > 0 && !audio.samples)) return false;
    // Interleaved in blocks so a long piece needs no second full-size copy.
    constexpr size_t kBlock = 16384;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kBlock * 8]);
    if (!buf) return false;  // no memory to write with: the file cannot be written
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const size_t n = static_cast<size_t>(audio.n_samples);
    const float* left = audio.samples;
    // The input is planar, with all left samples followed by all right ones, so frame i is made of
    // samples[i] and samples[n + i].
    const float* right = audio.samples + n;
    bool ok = true;
    for (size_t i = 0; i < n && ok; i += kBlock) {
        // The last block may be short: 20000 frames go out as 16384 and then 3616.
        size_t m = std::min(kBlock, n - i);
        for (size_t j = 0; j < m; ++j) {
            put_le32(&buf[8 * j], left[i + j]);
            put_le32(&buf[8 * j + 4], right[i + j]);
        }
        ok = std::fwrite(buf.get(), 1, 8 * m, f) == 8 * m;
    }
    // Buffered bytes can fail to reach the disk as late as the close, so its result counts too. It
    // stands first in the condition so that the file is closed even after a failed write.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

// ---- serving one request ------------------------------------------------------------

namespace {

// The backend keeps the device name as a pointer for the rest of the process.
std::string g_device_name;

int serve_compose(yyjson_val* root, const DeviceDesc* device) {
    ComposeLine c;
    read_compose_line(root, &c);
    if (!compose_line_valid(c)) {
        fail("request");
        return 1;
    }

    g_device_name = device ? device->name : "CPU";
    if (!backend_set_device(g_device_name.c_str())) {
        fail("engine");
        return 1;
    }
    emit(device_line(device));

    // From here on relative paths count from the models folder. That covers lm and dit, and also
    // output, so a relative output path ends up there as well.
    const std::string models = string_field(root, "models");
    if (models.empty() || chdir(models.c_str()) != 0) {
        fail("model");
        return 1;
    }
    // Checking all four files first answers a missing one with "model" before any loading starts,
    // rather than with a general "engine" error after a long wait.
    for (const char* path : {c.lm.c_str(), kTextEncoderFile, c.dit.c_str(), kVaeFile}) {
        struct stat st;
        if (stat(path, &st) != 0) {
            fail("model");
            return 1;
        }
    }

    ModelStore* store = store_create(STRICT, engine_store_table());  // lives until the process ends
    AceRequest planned;
    request_init(&planned);
    bool ok = c.song ? compose_song(store, c.req, c.lm, c.seconds, &planned)
                     : compose(store, c.req, c.lm, c.seconds, &planned);
    if (!ok) {
        fail("engine");
        return 1;
    }
    // Starts out empty, so synth_produced_audio sees no samples if the stage leaves it untouched.
    AceAudio audio{nullptr, 0, 0};
    if (!synthesize(store, planned, c.dit, &audio)) {
        fail("engine");
        return 1;
    }
    if (!write_audio(c.output.c_str(), audio)) {
        fail("output");
        return 1;
    }
    // The audio file has no header, so its sample rate is given here. The line goes out after the
    // file has been closed, so a reader may open it on seeing this event.
    emit("{\"event\":\"done\",\"rate\":" + std::to_string(audio.sample_rate) + "}");
    return 0;
}

int serve(const std::string& line) {
    // Values such as root point into this document, which therefore has to stay alive until
    // serve_compose returns.
    std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)> doc(yyjson_read(line.data(), line.size(), YYJSON_READ_NOFLAG),
                                                           yyjson_doc_free);
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root)) {
        fail("request");
        return 1;
    }
    const std::string op = string_field(root, "op");
    // Unknown operations are refused before any backend is set up, so a bad line costs only its
    // parsing.
    if (op != "devices" && op != "compose") {
        fail("request");
        return 1;
    }

    backend_set_log_install(acestep_ggml_log_install);
    backend_setup_once();

    std::vector<DeviceDesc> devices;
    int chosen = -1;
    if (!true_field(root, "cpuOnly")) {
        devices = list_devices();
        chosen = choose_device(devices, false, bytes_field(root, "graphicsMemory"));
    }
    // Points into the local vector, which must not change from here on; it outlives the call to
    // serve_compose.
    const DeviceDesc* device = chosen >= 0 ? &devices[static_cast<size_t>(chosen)] : nullptr;

    if (op == "devices") {
        emit(device_line(device));
        return 0;
    }
    return serve_compose(root, device);
}

}  // namespace

int run(const std::string& line) {
    // The stages' own code and the ggml code under it throw when an
    // allocation fails; the step that was running fails with it.
    return unless_out_of_memory([&] { return serve(line); },
                                [](const char* what) {
                                    std::fprintf(stderr, "[Host] ERROR: out of memory (%s)\n", what);
                                    fail("engine");
                                    return 1;
                                });
}
