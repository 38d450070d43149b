// The built larkostra-voice program, started in a pack's folder the way the
// application starts it: request lines in, event lines out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace voice_test {

namespace fs = std::filesystem;

class EngineProcess {
public:
    // The engine's standard error goes to `errors` (discarded, as the application does, by default).
    explicit EngineProcess(const fs::path& folder, const fs::path& errors = "/dev/null") {
        // An engine that ended makes writing to it fail, not end the test.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) std::abort();
        std::string program = std::string(LARKOSTRA_BIN_DIR) + "/larkostra-voice";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            if (chdir(folder.c_str()) != 0) _exit(126);
            execl(program.c_str(), "larkostra-voice", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~EngineProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit();
        }
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
    }

    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(to_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // The next event line without its "\n"; empty at end of output.
    std::string line() {
        while (true) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 15000) <= 0) return "<timeout>";
            char buf[4096];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // Progress lines are collected; the final event line is returned.
    std::string final_event(std::vector<std::string>* progress = nullptr) {
        while (true) {
            std::string l = line();
            if (l.rfind("{\"event\":\"progress\"", 0) == 0) {
                if (progress) progress->push_back(l);
                continue;
            }
            return l;
        }
    }

    std::string request(const std::string& json, std::vector<std::string>* progress = nullptr) {
        send(json + "\n");
        return final_event(progress);
    }

    void close_input() {
        close(to_);
        to_ = -1;
    }
    void close_output() {
        close(from_);
        from_ = -1;
    }

    pid_t pid() const { return pid_; }

    // The child the engine carries out its requests in, or -1 when it has none.
    pid_t worker() const {
        std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        pid_t child = -1;
        return children >> child ? child : -1;
    }

    // The exit status, or -signal.
    int wait_exit() {
        int status = 0;
        if (pid_ <= 0) return exit_;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return exit_;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1, exit_ = 0;
    std::string buffer_;
};

using Changes = std::vector<std::pair<std::string, std::string>>;

// A request line of the family; `changes` replaces values by key, as in
// {{"speaker", "2"}} (values are JSON text).
inline std::string request_line(const std::string& family, const std::string& model, const fs::path& out,
                                const Changes& changes = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {{"family", "\"" + family + "\""},
                                                               {"model", "\"" + model + "\""},
                                                               {"text", "\"Hello from the engine.\""},
                                                               {"language", "\"en\""},
                                                               {"speaker", "0"},
                                                               {"speed", "1.0"},
                                                               {"pause", "1.0"},
                                                               {"threads", "1"},
                                                               {"steps", "0"},
                                                               {"reference", "null"},
                                                               {"output", "\"" + out.string() + "\""}};
    for (const auto& [key, value] : changes) {
        for (auto& f : fields) {
            if (f.first == key) f.second = value;
        }
    }
    std::string line = "{";
    for (const auto& [key, value] : fields) {
        if (line.size() > 1) line += ",";
        line += "\"" + key + "\":" + value;
    }
    return line + "}";
}

inline const std::string kError = "{\"event\":\"error\",\"code\":\"";

}  // namespace voice_test
