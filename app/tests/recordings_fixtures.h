// Shared by the recordings tests: small file and WAV helpers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fixtures {

// A file that cannot be opened gives an empty string, so check existence separately where that
// matters.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

inline void put_u16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
inline void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
// The caller must ensure that at + 4 does not pass the end. The uint8_t cast stops a byte such as
// 0xFF from being sign-extended over the higher bits.
inline uint32_t get_u32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}

// A 16-bit mono WAV with the given samples, as the speech engine writes them.
inline std::string mono_wav(const std::vector<int16_t>& samples, uint32_t rate = 24000) {
  std::string s = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 header bytes remain, plus two per sample,
  // so 3 samples give 42.
  put_u32(s, 36 + 2 * uint32_t(samples.size()));
  s += "WAVEfmt ";
  put_u32(s, 16);
  put_u16(s, 1);
  put_u16(s, 1);
  put_u32(s, rate);
  // Bytes per second: 24000 samples of 2 bytes give 48000.
  put_u32(s, rate * 2);
  put_u16(s, 2);
  put_u16(s, 16);
  s += "data";
  put_u32(s, 2 * uint32_t(samples.size()));
  for (int16_t v : samples) put_u16(s, uint16_t(v));
  return s;
}

}  // namespace fixtures
