// Shared helpers of the speech engine tests: temporary folders, generated
// model packs, captured standard error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace voice_test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("larkostra-voice-" + tag + "-XXXXXX")).string();
    char* made = mkdtemp(pattern.data());
    if (!made) std::abort();
    return fs::path(made);
}

struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& tag) : path(make_temp_dir(tag)) {}
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Writes a tiny model pack of the family ("supertonic" or "kitten") with
// Debian's Python; extra is passed to the generator as it is.
inline bool make_pack(const std::string& family, const fs::path& folder, const std::string& extra = "") {
    std::string script = std::string(LARKOSTRA_SOURCE_DIR) + "/engines/voice/tests/make_pack.py";
    std::string cmd = "/usr/bin/python3 '" + script + "' " + family + " '" + folder.string() + "' " + extra;
    return std::system(cmd.c_str()) == 0;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Collects what is written to standard error (file descriptor 2) meanwhile.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    std::string finish() {
        if (saved_ < 0) return text_;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
        std::fclose(file_);
        return text_;
    }
    ~StderrCapture() { finish(); }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

// Runs the function in the folder and comes back.
template <class F>
auto in_folder(const fs::path& folder, F f) {
    fs::path before = fs::current_path();
    fs::current_path(folder);
    struct Back {
        fs::path p;
        ~Back() { fs::current_path(p); }
    } back{before};
    return f();
}

}  // namespace voice_test
