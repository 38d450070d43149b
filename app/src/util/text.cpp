/*
 * Walks UTF-8 text character by character to count, cut, trim and normalise it, and checks or
 * repairs its encoding. The title helpers step with next_char, which tests lead and continuation
 * bit patterns and moves on at least one byte, so their loops end on any input. Validation and
 * repair use utf8_seq, which also applies the range limits of UTF-8.
 */
#include "util/text.h"

#include <cstdint>
#include <cstring>

namespace larkostra::text {

namespace {
// What a byte that starts no valid sequence decodes as: neither space nor control.
constexpr char32_t kInvalid = 0xFFFD;
}  // namespace

char32_t next_char(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 1) {
    ++i;
    return c;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  // The lead byte gives its low bits and each further byte adds six: C3 A9 becomes 3 << 6 | 0x29,
  // which is U+00E9.
  char32_t v = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh: E2
      // 41 gives U+FFFD and then "A".
      ++i;
      return kInvalid;
    }
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return v;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = next_char(s, i);
    if (is_white_space(c)) {
      // A space is owed only once something has been written, and is paid before the next visible
      // character. Leading and trailing white space therefore vanish: "  a  b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string take_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return std::string(s.substr(0, i));
}

size_t count_chars(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size()) {
    next_char(s, i);
    ++n;
  }
  return n;
}

std::string trim_whitespace(std::string_view s) {
  // `first` at s.size() means that no visible character was found, and `last` is the end of the
  // latest one. For "  ab " they end as 2 and 4.
  size_t i = 0, first = s.size(), last = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = next_char(s, i);
    if (!is_white_space(c)) {
      if (first == s.size()) first = start;
      last = i;
    }
  }
  if (first == s.size()) return {};
  return std::string(s.substr(first, last - first));
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // The second byte's range narrows for four lead bytes: E0 and F0 would otherwise admit overlong
  // forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII runs dominate titles and paths: skip them eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII, so the code below takes one
      // sequence before the fast loop resumes.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The fast loop can end exactly at the end of the text, where utf8_seq would read past it.
    if (i >= s.size()) break;
    auto n = utf8_seq(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_seq(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte at a time, so a sequence cut off after two bytes yields two replacement
      // characters.
      ++i;
    }
  }
  return out;
}

}  // namespace larkostra::text
