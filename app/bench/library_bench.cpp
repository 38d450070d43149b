// Library timings with 10,000 recordings in the index, each beside the bare
// work it cannot avoid, measured in the same run on the same files:
//   load_index      vs a bare yyjson parse of the index bytes (target: at most 2x)
//   list_recordings vs reading and hashing every file's fingerprinted bytes
//                   plus the bare parse (target: at most 1.3x)
//   store_take      vs a bare parse, write and sync of the index (target: at most 2x)
// Every figure is the best of several runs.
// Usage: app_library_bench [file bytes, default 48000]
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include "json/fields.h"

#include "library/store.h"
#include "storage/files.h"

using namespace larkostra;
using namespace larkostra::library;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The best of `runs` timings: other work on the machine only ever adds time.
template <class F>
double best_ms(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, ms_since(start));
  }
  return best;
}

void write_file(const std::string& path, size_t bytes, unsigned seed) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = char((i * 2654435761u + seed) >> 13);
  std::ofstream(path, std::ios::binary) << data;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// The bare parse: yyjson's document of the bytes, nothing checked or copied.
void bare_parse(const std::string& bytes) {
  yyjson_doc* doc = yyjson_read(bytes.data(), bytes.size(), 0);
  check(doc != nullptr, "bare parse");
  yyjson_doc_free(doc);
}

// The bare fingerprint work: open, read both spans, SHA-256, close.
void bare_hash(const std::vector<std::string>& paths) {
  std::vector<unsigned char> buf(65536);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  for (const std::string& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open");
    off_t size = ::lseek(fd, 0, SEEK_END);
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (off_t at : {off_t(0), size / 2}) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
      check(n >= 0, "pread");
      EVP_DigestUpdate(ctx, buf.data(), size_t(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    ::close(fd);
  }
  EVP_MD_CTX_free(ctx);
}

// The bare save: parse, write the document back as compact text, write the
// file and force it to the disk.
void bare_parse_write_sync(const std::string& bytes, const std::string& path) {
  yyjson_doc* doc = yyjson_read(bytes.data(), bytes.size(), 0);
  check(doc != nullptr, "bare parse");
  size_t len = 0;
  char* text = yyjson_write(doc, 0, &len);
  check(text != nullptr, "bare write");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  check(fd >= 0, "open");
  check(storage::write_all(fd, text, len).ok(), "write");
  check(::fsync(fd) == 0, "fsync");
  ::close(fd);
  std::free(text);
  yyjson_doc_free(doc);
}

void ratio(const char* what, double measured, double reference, double target) {
  double r = measured / reference;
  std::printf("  %-16s %8.1f ms / %8.1f ms = %.2fx (target <= %.1fx: %s)\n", what, measured,
              reference, r, target, r <= target ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = 10000, file_bytes = argc > 1 ? size_t(std::atol(argv[1])) : 48000;
  char tmpl[] = "/tmp/lkbench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  Library lib{root + "/data", root + "/Music/Larkostra", root + "/data/recordings"};
  std::filesystem::create_directories(lib.data_dir);
  std::filesystem::create_directories(lib.default_save_dir);
  std::string takes = root + "/takes";
  std::filesystem::create_directories(takes);

  auto t = Clock::now();
  Index index;
  index.nextId = entries + 1;
  std::vector<std::string> paths;
  for (size_t i = 0; i < entries; ++i) {
    Entry e;
    e.id = i + 1;
    e.kind = RecordingKind(i % 4);
    e.title = "Recording number " + std::to_string(i + 1);
    e.path = lib.default_save_dir + "/" + e.title + ".wav";
    write_file(e.path, file_bytes, unsigned(i));
    if (auto fp = fingerprint_file(e.path)) e.fingerprint = *fp;
    e.durationMs = 60000;
    for (int p = 0; p < 160; ++p) e.peaks.push_back(float((p * 37 + i) % 1000) / 1000.0f);
    e.createdMs = 1700000000000ull + i;
    paths.push_back(e.path);
    index.entries.push_back(std::move(e));
  }
  check(bool(save_index(lib.data_dir, index)), "save_index");
  auto read = storage::read_file(index_path(lib.data_dir));
  check(read.ok(), "read index");
  const std::string& bytes = *read;
  std::printf("setup: %zu entries of %zu-byte files, index %zu bytes, %.0f ms\n", entries,
              file_bytes, bytes.size(), ms_since(t));

  // Warm the page cache and the allocator before anything is timed.
  bare_hash(paths);
  check(bool(list_entries_job(lib)), "list");

  const double parse = best_ms(9, [&] { bare_parse(bytes); });
  const double hash = best_ms(3, [&] { bare_hash(paths); });
  const std::string scratch = root + "/scratch.json";
  const double save_ref = best_ms(9, [&] { bare_parse_write_sync(bytes, scratch); });
  std::printf(
      "reference: bare parse %.1f ms; read and hash %zu files %.1f ms; "
      "parse + write + sync %.1f ms\n",
      parse, entries, hash, save_ref);

  const double load = best_ms(9, [&] { check(bool(load_index(lib.data_dir)), "load"); });
  double job = 1e300;
  const double list = best_ms(3, [&] {
    auto start = Clock::now();
    auto r = list_entries_job(lib);
    job = std::min(job, ms_since(start));
    check(r && r->size() == entries, "list");
    check(summaries_json(*r).size() > entries, "reply");
  });
  const double index_write = best_ms(9, [&] { check(bool(index_to_json(index)), "write"); });
  std::printf(
      "load_index %.1f ms; list_recordings (files present, with its reply) %.1f ms, "
      "of which the listing %.1f ms; index text alone %.1f ms\n",
      load, list, job, index_write);

  const int stores = 10;
  std::vector<double> store_ms;
  for (int i = 0; i < stores; ++i) {
    std::string take = takes + "/" + std::to_string(i) + ".wav";
    write_file(take, 480044, unsigned(100000 + i));
    t = Clock::now();
    auto r = store_take(take, "Bench take", RecordingKind::voice, false, 5000,
                        std::vector<float>(160, 0.5f), lib);
    store_ms.push_back(ms_since(t));
    check(bool(r), "store_take");
  }
  std::sort(store_ms.begin(), store_ms.end());
  const double store = store_ms.front();
  std::printf("store_take (480 KB take) %.1f ms (best of %d; median %.1f, worst %.1f)\n", store,
              stores, store_ms[stores / 2], store_ms.back());

  std::printf("ratios:\n");
  ratio("load_index", load, parse, 2.0);
  ratio("list_recordings", list, hash + parse, 1.3);
  ratio("store_take", store, save_ref, 2.0);

  // Every file gone: each entry tries all four places.
  for (auto& e : std::filesystem::directory_iterator(lib.default_save_dir))
    std::filesystem::remove(e.path());
  t = Clock::now();
  auto missing = list_entries_job(lib);
  check(bool(missing), "list");
  std::printf("list_recordings (files missing): %.1f ms\n", ms_since(t));

  std::filesystem::remove_all(root);
  return 0;
}
