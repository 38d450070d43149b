// Builds small safetensors adapter files at test time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fixture {

class SafetensorsWriter {
public:
    // shape rows first, as the format writes it. Floats become dtype "F32", "F16"
    // or "BF16"; the values as stored (after rounding) are returned.
    std::vector<float> add(const std::string& name, const std::string& dtype, std::vector<int64_t> shape,
                           const std::vector<float>& values);
    // Bytes taken as they are, for any dtype.
    void add_raw(const std::string& name, const std::string& dtype, std::vector<int64_t> shape,
                 std::vector<uint8_t> bytes);
    // A string member of "__metadata__".
    void set_metadata(const std::string& key, const std::string& value);

    std::string header() const;
    std::vector<uint8_t> bytes() const;
    bool write(const std::string& path) const;

private:
    struct Tensor {
        std::string name, dtype;
        std::vector<int64_t> shape;
        std::vector<uint8_t> bytes;
    };
    std::vector<Tensor> tensors_;
    std::map<std::string, std::string> metadata_;
};

// A file of exactly this header text and data: the 8-byte length of the
// header (its own length unless `length` is given), the header, the data.
std::vector<uint8_t> safetensors_raw(const std::string& header, const std::vector<uint8_t>& data,
                                     const uint64_t* length = nullptr);

// Writes bytes to a file; false when it cannot.
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace fixture
