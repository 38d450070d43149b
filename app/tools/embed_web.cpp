// Build step: compiles a built front end into a C++ source: every file
// brotli-compressed under its absolute path, and the policy hash sources of the
// inline scripts of index.html.
//   embed_web <front-end folder> <output .cpp>
#include "shell/inline_scripts.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exactly as on disk; the script hashes and the stored lengths are
// taken from them.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string compress(const std::string& data) {
  // The bound comes back as 0 when it would overflow; the input size plus 1024 then serves as
  // capacity, and the encoder reports failure if that is too little.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  // On return size holds the bytes really written instead of the capacity, so the unused tail is
  // cut off.
  out.resize(size);
  return out;
}

// A C++ string literal of the bytes, in lines of moderate length.
void write_literal(std::ostream& o, const std::string& bytes) {
  o << "\"";
  int col = 0;
  for (unsigned char c : bytes) {
    // Adjacent literals are joined by the compiler, so a break adds no byte. An escape begun at
    // column 99 ends its line at 103.
    if (col >= 100) {
      o << "\"\n\"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      o << static_cast<char>(c);
      ++col;
    } else {
      // Always three octal digits: an escape takes no more than three, so a newline followed by
      // the character 1 becomes \0121 and still reads as two bytes. The buffer fits the longest,
      // \377, and its terminator.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      o << buf;
      col += 4;
    }
  }
  o << "\"";
}

std::string quoted(const std::string& s) {
  std::ostringstream o;
  write_literal(o, s);
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_web <front-end folder> <output .cpp>\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  if (ec) {
    std::fprintf(stderr, "embed_web: cannot read %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  // Directory order is unspecified; sorting gives the same asset numbers and output for the same
  // files.
  std::sort(files.begin(), files.end());
  // Besides being required, index.html guarantees the generated table at least one row.
  if (!fs::is_regular_file(root / "index.html")) {
    std::fprintf(stderr, "embed_web: %s has no index.html\n", root.c_str());
    return 1;
  }

  // The whole source is built in memory, so a failure before the end leaves an existing output
  // file untouched.
  std::ostringstream o;
  o << "// Made by embed_web from the built front end.\n"
       "#include \"shell/assets.h\"\n\nnamespace larkostra::shell {\nnamespace {\n";
  std::vector<std::string> rows;
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string data = read_file(files[i]);
    // With root dist, the file dist/js/a.js becomes /js/a.js, with forward slashes on every
    // platform.
    const std::string path = "/" + fs::relative(files[i], root).generic_string();
    if (path == "/index.html")
      for (auto script : larkostra::shell::inline_scripts(data))
        hashes.push_back(larkostra::shell::sha256_source(script));
    const std::string packed = compress(data);
    o << "const unsigned char asset_" << i << "[] = ";
    write_literal(o, packed);
    o << ";\n";
    // The packed length is stored because the literal's closing zero makes the array one byte
    // longer than the data.
    rows.push_back("{" + quoted(path) + ", asset_" + std::to_string(i) + ", " +
                   std::to_string(packed.size()) + ", " + std::to_string(data.size()) + "}");
  }
  o << "const EmbeddedAsset table[] = {\n";
  for (auto& r : rows) o << "    " << r << ",\n";
  o << "};\nconst std::string_view hashes[] = {\n";
  for (auto& h : hashes) o << "    " << quoted(h) << ",\n";
  // An array cannot have zero elements, so a filler entry goes in; the span below is given the
  // real count, 0, and leaves it out.
  if (hashes.empty()) o << "    \"\",\n";
  o << "};\n}  // namespace\n\n"
       "std::span<const EmbeddedAsset> embedded_assets() { return table; }\n"
       "std::span<const std::string_view> embedded_script_hashes() {\n"
       "  return std::span<const std::string_view>(hashes, "
    << hashes.size() << ");\n}\n\n}  // namespace larkostra::shell\n";

  const fs::path out = argv[2];
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << o.str();
  // Closing first flushes the buffer, so a late write error, such as a full disk, shows in the
  // check.
  f.close();
  if (!f) {
    std::fprintf(stderr, "embed_web: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
