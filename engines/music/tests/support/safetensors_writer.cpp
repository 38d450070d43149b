/*
 * Assembles safetensors files in memory from tensors added one at a time. Each add converts or
 * copies its data into tensors_, and the header is only built on request, from the byte sizes held
 * at that moment. Header and data both walk tensors_ in insertion order, which is what makes the
 * offsets match the bytes. safetensors_raw also works alone, for a header text of the caller's
 * own.
 */
#include "safetensors_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "ggml.h"

namespace fixture {

namespace {

// Escapes quotes and backslashes only; other characters are copied unchanged.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The number of values is not compared with the shape. An unsupported dtype throws before the
// push, so the writer keeps the tensors it had.
std::vector<float> SafetensorsWriter::add(const std::string& name, const std::string& dtype, std::vector<int64_t> shape,
                                          const std::vector<float>& values) {
    Tensor t{name, dtype, std::move(shape), {}};
    std::vector<float> stored = values;
    const size_t n = values.size();
    if (dtype == "F32") {
        t.bytes.resize(n * 4);
        std::memcpy(t.bytes.data(), values.data(), n * 4);
    } else if (dtype == "F16") {
        std::vector<ggml_fp16_t> h(n);
        ggml_fp32_to_fp16_row(values.data(), h.data(), int64_t(n));
        // Converting back gives the caller the rounded values a reader will see, so comparisons
        // need not allow for the storage type.
        ggml_fp16_to_fp32_row(h.data(), stored.data(), int64_t(n));
        t.bytes.resize(n * 2);
        std::memcpy(t.bytes.data(), h.data(), n * 2);
    } else if (dtype == "BF16") {
        std::vector<ggml_bf16_t> h(n);
        ggml_fp32_to_bf16_row(values.data(), h.data(), int64_t(n));
        ggml_bf16_to_fp32_row(h.data(), stored.data(), int64_t(n));
        t.bytes.resize(n * 2);
        std::memcpy(t.bytes.data(), h.data(), n * 2);
    } else {
        throw std::invalid_argument("float data for dtype " + dtype);
    }
    tensors_.push_back(std::move(t));
    return stored;
}

void SafetensorsWriter::add_raw(const std::string& name, const std::string& dtype, std::vector<int64_t> shape,
                                std::vector<uint8_t> bytes) {
    tensors_.push_back({name, dtype, std::move(shape), std::move(bytes)});
}

void SafetensorsWriter::set_metadata(const std::string& key, const std::string& value) {
    metadata_[key] = value;
}

std::string SafetensorsWriter::header() const {
    std::string h = "{";
    if (!metadata_.empty()) {
        h += "\"__metadata__\":{";
        bool first = true;
        for (const auto& [k, v] : metadata_) {
            h += (first ? "" : ",") + json_string(k) + ":" + json_string(v);
            first = false;
        }
        h += "}";
    }
    // Offsets count from the start of the data section, not of the file: tensors of 16 and 8 bytes
    // get [0,16] and [16,24].
    size_t at = 0;
    for (const Tensor& t : tensors_) {
        // Anything beyond the opening brace, metadata or an earlier tensor, needs a comma before
        // the next member.
        if (h.size() > 1) h += ",";
        h += json_string(t.name) + ":{\"dtype\":" + json_string(t.dtype) + ",\"shape\":[";
        for (size_t i = 0; i < t.shape.size(); ++i) h += (i ? "," : "") + std::to_string(t.shape[i]);
        h += "],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + t.bytes.size()) + "]}";
        at += t.bytes.size();
    }
    return h + "}";
}

std::vector<uint8_t> SafetensorsWriter::bytes() const {
    std::vector<uint8_t> data;
    for (const Tensor& t : tensors_) data.insert(data.end(), t.bytes.begin(), t.bytes.end());
    return safetensors_raw(header(), data);
}

bool SafetensorsWriter::write(const std::string& path) const {
    return write_bytes(path, bytes());
}

std::vector<uint8_t> safetensors_raw(const std::string& header, const std::vector<uint8_t>& data,
                                     const uint64_t* length) {
    const uint64_t n = length ? *length : header.size();
    std::vector<uint8_t> out(8);
    // Little-endian, lowest byte first: a length of 300 is stored as 44, 1 and six zeros.
    for (int i = 0; i < 8; ++i) out[size_t(i)] = uint8_t(n >> (8 * i));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // If the open failed, the stream is already in a failed state and this write does nothing, so
    // the one test below covers both.
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

}  // namespace fixture
