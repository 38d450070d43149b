/*
 * Turns floats, doubles and byte strings into JSON text or valid UTF-8. Both number writers let
 * std::to_chars find the shortest digits that read back exactly, then only rearrange its output,
 * so no digit is rounded here. The validator and the repairing copy step through their text with
 * one shared sequence checker, so they agree on what counts as valid.
 */
#include "json_text.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace larkostra::json_text {

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  auto e = s.find('e');
  if (e == std::string_view::npos) {
    out += s;
    // to_chars writes 1.0f as "1"; without the suffix it would read back as an integer.
    if (s.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1e-07" -> "1e-7", "1e+20" -> "1e20"
  out += s.substr(0, e + 1);
  std::size_t i = e + 1;
  // For "1e-07" the minus is copied, then the zero skipped; the loop's bound leaves at least one
  // digit.
  if (s[i] == '+') ++i;
  else if (s[i] == '-') out += s[i++];
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out += s.substr(i);
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // s is "d[.ddd]e[+-]x": the digits and the exponent of the first one.
  auto e = s.find('e');
  std::string digits(s.substr(0, 1));
  // "1.5e+300" gives "15"; with a lone digit, as in "1e-07", e is 1 and there is no dot to step
  // over.
  if (e > 1) digits += s.substr(2, e - 2);
  int exp10 = 0;
  std::string_view xs = s.substr(e + 1);
  // from_chars does not accept a leading plus.
  if (xs.front() == '+') xs.remove_prefix(1);
  std::from_chars(xs.data(), xs.data() + xs.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  // 100000 arrives as "1e+05": one digit, point 6, so five zeros follow.
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // 12.5 arrives as "1.25e+01": digits "125", point 2, split into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.0001 has exponent -4, so point is -3 and three zeros precede the digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
}

std::string f32(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  // With the default strict handler, dump would throw on invalid UTF-8.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // Only the second byte's range varies: the raised lows shut out overlong forms, 0x9F surrogates,
  // and 0x8F anything above U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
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
  // Must come before the reads below, which would otherwise run past the end.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}
}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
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
      // Advances one byte, so a cut-off E2 82 becomes two U+FFFD.
      ++i;
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace larkostra::json_text
