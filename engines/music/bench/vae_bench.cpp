// Times the audio decoder at the real network's shapes (random BF16 weights)
// on the CPU backend: 30 s of latents (750 frames) decoded in the pipeline's
// tiles (chunk 256, overlap 64). Prints the real-time factor and peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "vae.h"
#include "vae_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Writes the file in a child, so that building it does not count towards this
// process's peak memory.
bool write_real_decoder(const std::string& path) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        fixture::GGUFWriter w;
        fixture::add_vae_decoder(w, fixture::vae_decoder_real_shape(), 1, nullptr);
        _exit(w.write(path) ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
    backend_setup_once();
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        std::fprintf(stderr, "no CPU backend\n");
        return 1;
    }
    g_backend_device = "CPU";
    const std::string path = fixture::make_temp_dir("vae_bench") + "/vae-dec.gguf";
    auto t0 = Clock::now();
    if (!write_real_decoder(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("fixture written in %.1f s\n", seconds_since(t0));

    t0 = Clock::now();
    VAEGGML* vae = vae_ggml_load(path.c_str());
    const double load_s = seconds_since(t0);
    std::remove(path.c_str());
    const int want_out[5] = {1024, 512, 256, 128, 128};
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        if (vae->blocks[b].out_ch != want_out[b] || vae->blocks[b].stride != VAE_DEC_STRIDES[b]) {
            std::fprintf(stderr, "block %d read as %d channels\n", b, vae->blocks[b].out_ch);
            return 1;
        }
    }

    const int T = 750;  // 30 s
    SynthState st;
    st.T = T;
    st.batch = 1;
    st.output = fixture::random_floats(size_t(T) * VAE_LATENT_CHANNELS, 2);
    AceAudio audio{};
    int tiles = 0;
    auto tick = [](void* p) {
        ++*static_cast<int*>(p);
        return false;
    };
    t0 = Clock::now();
    const int32_t r = vae_decode_job(vae_ggml_decode_ops(), vae, 256, 64, 1, &audio, st, tick, &tiles);
    const double decode_s = seconds_since(t0);
    if (r != 0 || !audio.samples) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    const double audio_s = double(audio.n_samples) / VAE_SAMPLE_RATE;
    const double weights_mb = double(ggml_backend_buffer_get_size(vae->buffer)) / 1048576.0;
    const double compute_mb = double(ggml_backend_sched_get_buffer_size(vae->sched, vae->backend.backend)) / 1048576.0;

    std::printf("backend %s, %d tiles (chunk 256, overlap 64)\n", ggml_backend_name(vae->backend.backend), tiles);
    std::printf("load %.2f s, decode %.2f s for %.2f s of audio\n", load_s, decode_s, audio_s);
    std::printf("real-time factor %.3f (%.2fx real time)\n", decode_s / audio_s, audio_s / decode_s);
    std::printf("weights %.1f MB, compute buffer %.1f MB, peak RSS %.1f MB\n", weights_mb, compute_mb, peak_rss_mb());
    ace_audio_free(&audio);
    vae_ggml_free(vae);
    return 0;
}
