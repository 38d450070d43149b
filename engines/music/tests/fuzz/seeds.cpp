// Writes a few valid GGUF files and safetensors files as the fuzzers' starting corpora.
#include <string>

#include "gguf_writer.h"
#include "safetensors_writer.h"

// The first argument is the directory for the GGUF seeds and is required, otherwise the exit code
// is 2. A second one adds the safetensors seeds; without it the run ends after the GGUF files and
// still succeeds.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string dir = argv[1];
    fixture::GGUFWriter a;
    a.set_str("general.architecture", "seed");
    a.set_u8("u8", 1);
    a.set_i16("i16", -2);
    a.set_u32("u32", 3);
    a.set_f32("f32", 0.5f);
    a.set_u64("u64", 4);
    a.set_f64("f64", 0.25);
    a.set_bool("b", true);
    a.set_arr_str("strs", {"x", "yz"});
    a.set_arr_i32("i32s", {1, 2});
    a.add_tensor("w", GGML_TYPE_F32, {4, 2}, fixture::random_floats(8, 1));
    a.add_tensor("h", GGML_TYPE_F16, {3}, fixture::random_floats(3, 2));
    // Q8_0 packs 32 values to a block, so a row of 32 is the shortest that quantizes whole.
    a.add_tensor("q", GGML_TYPE_Q8_0, {32}, fixture::random_floats(32, 3));
    a.write(dir + "/seed-kinds.gguf");
    fixture::GGUFWriter b;
    b.set_alignment(8);
    b.add_tensor(std::string(70, 'n'), GGML_TYPE_BF16, {2, 2}, fixture::random_floats(4, 4));
    b.write(dir + "/seed-aligned.gguf");
    // Keys and no tensors at all.
    fixture::GGUFWriter c;
    c.set_arr_f32("f", {1, 2, 3});
    c.write(dir + "/seed-keys.gguf");
    if (argc < 3) return 0;
    const std::string st_dir = argv[2];
    fixture::SafetensorsWriter s;
    s.set_metadata("lokr_config", "{\"linear_dim\": 4}");
    s.add("base_model.model.layers.0.q_proj.lora_A.weight", "F32", {2, 4}, fixture::random_floats(8, 5));
    s.add("base_model.model.layers.0.q_proj.lora_B.weight", "BF16", {4, 2}, fixture::random_floats(8, 6));
    // An empty shape is a scalar: the product of no extents is 1, hence one value.
    s.add("lycoris_x.alpha", "F16", {}, {2.0f});
    // Three 4-bit elements take 12 bits, which fill two bytes once rounded up.
    s.add_raw("odd", "F4", {1, 3}, {1, 2});
    s.write(st_dir + "/seed-adapter.safetensors");
    fixture::SafetensorsWriter t;
    t.write(st_dir + "/seed-empty.safetensors");
    return 0;
}
