// What a large index takes: for each count of recordings, the size of
// "library.json", the time of load_index and the memory the loading process
// needed at its peak, against the limit on what is read of an index.
// Entries are as the store writes them: a title, a path in the save folder, a
// fingerprint and 160 peaks of arbitrary value (their text is the longest).
// Each count is written and loaded in a process of its own, so the peak
// memory is that of one load.
// Usage: app_library_size_bench [count...], default 100000 1000000
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "library/store.h"

using namespace larkostra;
using namespace larkostra::library;
using Clock = std::chrono::steady_clock;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
  }
}

double peak_mib() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void write_index(const std::string& data_dir, size_t count) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> peak(0.0f, 1.0f);
  Index index;
  index.nextId = count + 1;
  index.entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Entry e;
    e.id = i + 1;
    e.kind = RecordingKind(i % 4);
    e.title = "A recording of some length, number " + std::to_string(i + 1);
    e.path = "/Users/someone/Music/Larkostra/" + e.title + ".wav";
    e.fingerprint.bytes = 2880044 + i;
    e.fingerprint.hash = std::string(64, "0123456789abcdef"[i % 16]);
    e.durationMs = 60000 + i % 1000;
    e.peaks.resize(160);
    for (float& p : e.peaks) p = peak(rng);
    e.createdMs = 1700000000000ull + i * 1000;
    e.cloned = i % 7 == 0;
    index.entries.push_back(std::move(e));
  }
  check(bool(save_index(data_dir, index)), "save_index");
}

void load_and_report(const std::string& data_dir, size_t count) {
  const double before = peak_mib();
  auto start = Clock::now();
  auto loaded = load_index(data_dir);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  check(bool(loaded), "load_index");
  const bool whole = loaded->entries.size() == count;
  const double size_mib =
      double(std::filesystem::file_size(index_path(data_dir))) / double(1 << 20);
  std::printf(
      "%9zu entries: index %8.1f MiB (%5.0f bytes each), load %8.0f ms, peak %7.0f MiB "
      "(%.0f before the load), %s\n",
      count, size_mib, size_mib * double(1 << 20) / double(count), ms, peak_mib(), before,
      whole ? "loaded whole" : "set aside as damaged (over the read limit)");
}

template <class F>
void in_child(F f) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    f();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(size_t(std::atoll(argv[i])));
  if (counts.empty()) counts = {100000, 1000000};
  std::printf("read limit of an index: %.0f MiB\n", double(kMaxIndexBytes) / double(1 << 20));
  for (size_t count : counts) {
    char tmpl[] = "/tmp/lksize-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    in_child([&] { write_index(root, count); });
    in_child([&] { load_and_report(root, count); });
    std::filesystem::remove_all(root);
  }
  return 0;
}
