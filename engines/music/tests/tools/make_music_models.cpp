// Writes a small, complete models folder for the music engine (language
// model, text encoder with tokenizer, DiT with condition encoder, detokenizer
// and silence latent, VAE decoder), for tests that run larkostra-music.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "music_models.h"

int main(int argc, char** argv) {
    const std::string arg = argc == 2 ? argv[1] : "";
    if (arg.empty() || arg == "--help" || arg == "-h") {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: make_music_models FOLDER\n"
                     "Writes %s, %s, %s and %s into FOLDER (created if missing); a compose request\n"
                     "then names \"models\": FOLDER, \"lm\": \"%s\", \"dit\": \"%s\".\n",
                     fixture::kLmFile, fixture::kDitFile, fixture::kTextEncoderFile, fixture::kVaeFile,
                     fixture::kLmFile, fixture::kDitFile);
        return argc == 2 ? 0 : 2;
    }
    if (mkdir(arg.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "make_music_models: cannot create %s: %s\n", arg.c_str(), std::strerror(errno));
        return 1;
    }
    if (!fixture::write_music_models(arg)) {
        std::fprintf(stderr, "make_music_models: cannot write the models into %s\n", arg.c_str());
        return 1;
    }
    return 0;
}
