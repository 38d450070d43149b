// WAV input and output of the speech engine and the peak envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ReferenceAudio {
    std::vector<float> samples;
    int32_t rate = 0;
};

// A 16-bit mono PCM file; only the fields the engine relies on are checked.
std::optional<ReferenceAudio> read_reference_wav(const std::string& path);

// 44-byte header and 16-bit samples in a file created afresh (whatever stood
// at the name is removed, a link there is not followed); false on any
// remove, create, write or flush error.
bool write_wav(const std::string& path, const float* samples, int32_t count, int32_t rate);

// At most 160 chunk maxima of |x|.
std::vector<float> compute_peaks(const float* samples, int32_t count);
