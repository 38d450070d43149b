/*
 * Writes JSON by appending to a string: floats in the shortest digits that read back to the same
 * value, strings escaped, and whole nlohmann trees without white space. compact starts the
 * recursion in append_compact, which passes floats to append_f64 and both strings and keys to
 * append_quoted. A finite float keeps a dot or an exponent, so it stays distinct from an integer;
 * a non-finite one becomes null.
 */
#include "json/write.h"

#include "util/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace larkostra::json_text {

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Written in place: an index holds over a million of these.
  const std::size_t at = out.size();
  // to_chars picks the shorter of plain and exponent notation, so 32 bytes also leave room for an
  // added ".0". The pointer is taken after resizing, which may move the text; the last resize cuts
  // off the unused rest.
  out.resize(at + 32);
  char* const p = out.data() + at;
  char* end = std::to_chars(p, p + 32, v).ptr;
  char* e = nullptr;
  bool dot = false;
  for (char* q = p; q < end; ++q) {
    if (*q == '.') dot = true;
    if (*q == 'e') {
      e = q;
      break;
    }
  }
  // A whole number gets its fraction here: "1" becomes "1.0".
  if (!e) {
    if (!dot) {
      *end++ = '.';
      *end++ = '0';
    }
  } else {
    // "1e-07" -> "1e-7", "1e+20" -> "1e20"
    char *r = e + 1, *w = e + 1;
    if (*r == '+')
      ++r;
    else if (*r == '-')
      *w++ = *r++;
    while (r + 1 < end && *r == '0') ++r;
    while (r < end) *w++ = *r++;
    end = w;
  }
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// to_chars supplies only the shortest digits and the exponent; the layout is chosen below from
// where the decimal point falls.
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
  // A single digit has no dot after it, so the 'e' is then at index 1 and there is nothing more to
  // take.
  if (e > 1) digits += s.substr(2, e - 2);
  int exp10 = 0;
  std::string_view xs = s.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (xs.front() == '+') xs.remove_prefix(1);
  std::from_chars(xs.data(), xs.data() + xs.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  // Whole numbers: 1e+15 has one digit and point 16, so 15 zeros and ".0" follow. 1e+16 has point
  // 17 and falls through to "1e16". Zero has point 1 and gives "0.0".
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 1234.5 arrives as 1.2345e+03, so point is 4 and the
    // digits split into "1234" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small values: 1e-05 has point -4 and gives four zeros, "0.00001"; 1e-06 has point -5 and is
    // written "1e-6" below.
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

void append_u64(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

namespace {
// Bytes that a JSON string cannot hold as they are.
bool needs_escape(unsigned char c) {
  // Bytes from 0x80 up pass unescaped, so UTF-8 text stays as it is. The argument must be
  // unsigned: as negative chars those bytes would count as below 0x20.
  return c < 0x20 || c == '"' || c == '\\';
}
}  // namespace

// The check comes before the first append, so on false `out` is unchanged and append_quoted can
// try again with repaired text.
bool append_string(std::string& out, std::string_view s) {
  if (!text::valid_utf8(s)) return false;
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    // Copies the plain bytes before this one in a single append; the byte itself is replaced by
    // its escape, so the next run starts after it.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

void append_quoted(std::string& out, std::string_view s) {
  if (!append_string(out, s)) (void)append_string(out, text::lossy_utf8(s));
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

namespace {

// Recurses once per level of nesting, so stack use grows with the depth of `v`.
void append_compact(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      append_f64(out, v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_quoted(out, v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's object is a std::map: its keys come in ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, key);
        out += ':';
        append_compact(out, item);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
  }
}

}  // namespace

std::string compact(const nlohmann::json& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

}  // namespace larkostra::json_text
