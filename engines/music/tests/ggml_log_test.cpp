/*
 * Checks how the log callback folds equal texts that arrive in a row on stderr. The first of a run
 * is printed at once, later ones are only counted, and the count line comes out when a different
 * text arrives. That memory outlives a single call, so each capture begins with a fresh install.
 */
#include "ggml_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
std::string log_all(const std::vector<std::string>& texts) {
    acestep_ggml_log_install();  // fresh repeat memory
    ::testing::internal::CaptureStderr();
    for (const std::string& t : texts) acestep_ggml_log(GGML_LOG_LEVEL_INFO, t.c_str(), nullptr);
    return ::testing::internal::GetCapturedStderr();
}
}  // namespace

TEST(GgmlLog, FoldsRepeats) {
    const std::string rep3 = "[Dedup] Previous line repeated 3 times total\n";
    const std::string rep2 = "[Dedup] Previous line repeated 2 times total\n";
    const std::string long_text = std::string(300, 'x') + "\n";
    // 254 characters and the line end make 255 bytes, the longest text here that still folds;
    // long_text has 301 and is printed each time.
    const std::string exact255 = std::string(254, 'y') + "\n";
    struct Case {
        const char* what;
        std::vector<std::string> in;
        std::string out;
    } cases[] = {
        {"three then another", {"a\n", "a\n", "a\n", "b\n"}, "a\n" + rep3 + "b\n"},
        {"two then another", {"a\n", "a\n", "b\n"}, "a\n" + rep2 + "b\n"},
        {"once then another", {"a\n", "b\n", "a\n"}, "a\nb\na\n"},
        {"a pending count is not printed", {"a\n", "a\n"}, "a\n"},
        {"texts without line ends pass unchanged", {"x", "y"}, "xy"},
        {"over 255 bytes always printed", {long_text, long_text}, long_text + long_text},
        {"255 bytes still fold", {exact255, exact255, "z"}, exact255 + rep2 + "z"},
        {"levels do not matter",
         {"q\n", "q\n", "q\n", "q\n", "r\n", "r\n", "s\n"},
         "q\n[Dedup] Previous line repeated 4 times total\nr\n" + rep2 + "s\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(log_all(c.in), c.out) << c.what;
}

// The WARN "a" folds into the INFO one, leaving a count of 2 pending when the second install
// clears it. So the third "a" prints as new and "b" brings no count line; had the run survived,
// the output would be one "a", a count of 3 and "b".
TEST(GgmlLog, InstallForgetsThePendingRun) {
    acestep_ggml_log_install();
    ::testing::internal::CaptureStderr();
    acestep_ggml_log(GGML_LOG_LEVEL_INFO, "a\n", nullptr);
    acestep_ggml_log(GGML_LOG_LEVEL_WARN, "a\n", nullptr);
    acestep_ggml_log_install();
    acestep_ggml_log(GGML_LOG_LEVEL_INFO, "a\n", nullptr);
    acestep_ggml_log(GGML_LOG_LEVEL_INFO, "b\n", nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "a\na\nb\n");
}
