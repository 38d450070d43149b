/*
 * Feeds request lines from a descriptor to a long-lived synthesis worker and answers each with a
 * done or error event. A buffered reader cuts the input into lines, which pass the UTF-8 check and
 * then decode_request before the worker sees them. A line that fails to decode costs one error
 * event and the loop goes on, while a line with invalid UTF-8 ends the loop with no event for it.
 * The worker is created before the first line and stopped after the last.
 */
#include "loop.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "protocol.h"
#include "worker.h"

namespace {

// One buffered reader for the whole loop.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line with its "\n" (if any); false at end of input or on a
    // failed read.
    bool next(std::string* line) {
        line->clear();
        while (true) {
            // The search resumes at start_, so several lines that arrived in one read are served
            // without touching the descriptor again.
            size_t nl = buffer_.find('\n', start_);
            if (nl != std::string::npos) {
                line->assign(buffer_, start_, nl + 1 - start_);
                start_ = nl + 1;
                return true;
            }
            // At end of input an unterminated tail is served once as a line; moving start_ to the
            // buffer's end makes the next call return false.
            if (ended_) {
                if (start_ >= buffer_.size()) return false;
                line->assign(buffer_, start_, std::string::npos);
                start_ = buffer_.size();
                return true;
            }
            // Served bytes are dropped only when more input is needed. With "a\nbc" buffered and
            // start_ at 2, "bc" moves to the front and the next chunk completes it.
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // A failed read (a closed descriptor included) ends the loop; the
                // bytes of an unfinished line are not served.
                buffer_.clear();
                ended_ = true;
                return false;
            }
            if (n == 0) {
                ended_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    size_t start_ = 0;
    bool ended_ = false;
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms, so two-byte
        // sequences need no minimum check below.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects values written with too many bytes and those past the last code point: E0 80 80
        // gives 0, below 0x800, and F4 90 80 80 gives 0x110000.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += len;
    }
    return true;
}

void run_voice_requests_from(int fd) {
    LineReader reader(fd);
    SynthesisWorker worker;
    std::string line;
    while (reader.next(&line)) {
        if (!is_valid_utf8(line)) break;
        std::string_view body(line);
        if (!body.empty() && body.back() == '\n') {
            body.remove_suffix(1);
            if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        }
        // Decoding serves only as a check here; the worker is given the raw text, a view into
        // `line` that holds until the next read.
        if (!decode_request(body)) {
            emit_event(ErrorEvent{ErrorCode::request});
            continue;
        }
        SynthesisOutcome outcome = worker.synthesize(body);
        if (auto* done = std::get_if<SpeechResult>(&outcome)) {
            emit_event(DoneEvent{done->duration_ms, std::move(done->peaks)});
        } else {
            emit_event(ErrorEvent{std::get<ErrorCode>(outcome)});
        }
    }
    worker.stop();
}

void run_voice_requests() {
    run_voice_requests_from(STDIN_FILENO);
}
