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
    if (s.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1e-07" -> "1e-7", "1e+20" -> "1e20"
  out += s.substr(0, e + 1);
  std::size_t i = e + 1;
  if (s[i] == '+') ++i;
  else if (s[i] == '-') out += s[i++];
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out += s.substr(i);
}

std::string f32(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace larkostra::json_text
