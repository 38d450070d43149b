#!/usr/bin/env bash
# Builds the container header fuzzers (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while. Not part of the build or
# the tests: crashing inputs they find belong in gguf_reader_test.cpp or
# safetensors_test.cpp as byte arrays.
#   engines/music/tests/fuzz/run.sh [seconds] [gguf|safetensors|all]   (default 180 each, all)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz}
secs=${1:-180}
which=${2:-all}
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [[ -z $cxx ]]; then
  echo "clang++ not found: install the Debian packages clang-14 and libclang-rt-14-dev" >&2
  exit 1
fi
ggml=$root/.deps/ggml
src=$root/engines/music/src
support=$root/engines/music/tests/support
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$src")
mkdir -p "$out/corpus" "$out/corpus-safetensors" "$out/artifacts"
# Seeds: a few valid files from the fixture writers.
if [[ -z $(ls -A "$out/corpus") || -z $(ls -A "$out/corpus-safetensors") ]]; then
  "$cxx" -std=c++20 -O1 -I "$support" -I "$ggml/include" \
    "$here/seeds.cpp" "$support/gguf_writer.cpp" "$support/safetensors_writer.cpp" \
    -L "$ggml/lib" -lggml-base -Wl,-rpath,"$ggml/lib" -o "$out/seeds"
  "$out/seeds" "$out/corpus" "$out/corpus-safetensors"
fi
run() {  # name corpus
  cd "$out"
  "$out/$1" -max_total_time="$secs" -max_len=4096 -artifact_prefix="$out/artifacts/$1-" \
    -print_final_stats=1 "$2" 2>"$out/$1.log" || { tail -40 "$out/$1.log"; exit 1; }
  tail -15 "$out/$1.log"
}
if [[ $which == gguf || $which == all ]]; then
  "$cxx" "${flags[@]}" -I "$ggml/include" "$here/gguf_header_fuzz.cpp" "$src/gguf_reader.cpp" \
    -L "$ggml/lib" -lggml-base -Wl,-rpath,"$ggml/lib" -o "$out/gguf_header_fuzz"
  run gguf_header_fuzz "$out/corpus"
fi
if [[ $which == safetensors || $which == all ]]; then
  "$cxx" "${flags[@]}" "$here/safetensors_header_fuzz.cpp" "$src/safetensors.cpp" -o "$out/safetensors_header_fuzz"
  run safetensors_header_fuzz "$out/corpus-safetensors"
fi
