#!/usr/bin/env bash
# Builds the GGUF header fuzzer (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a while. Not part of the build or the
# tests: crashing inputs it finds belong in gguf_reader_test.cpp as byte arrays.
#   engines/music/tests/fuzz/run.sh [seconds]   (default 180)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz}
secs=${1:-180}
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [[ -z $cxx ]]; then
  echo "clang++ not found: install the Debian packages clang-14 and libclang-rt-14-dev" >&2
  exit 1
fi
ggml=$root/.deps/ggml
mkdir -p "$out/corpus" "$out/artifacts"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root/engines/music/src" -I "$ggml/include" \
  "$here/gguf_header_fuzz.cpp" "$root/engines/music/src/gguf_reader.cpp" \
  -L "$ggml/lib" -lggml-base -Wl,-rpath,"$ggml/lib" -o "$out/gguf_header_fuzz"
# Seeds: a few valid files from the fixture writer.
if [[ -z $(ls -A "$out/corpus") ]]; then
  "$cxx" -std=c++20 -O1 -I "$root/engines/music/tests/support" -I "$ggml/include" \
    "$here/seeds.cpp" "$root/engines/music/tests/support/gguf_writer.cpp" \
    -L "$ggml/lib" -lggml-base -Wl,-rpath,"$ggml/lib" -o "$out/seeds"
  "$out/seeds" "$out/corpus"
fi
cd "$out"
"$out/gguf_header_fuzz" -max_total_time="$secs" -max_len=4096 -artifact_prefix="$out/artifacts/" \
  -print_final_stats=1 "$out/corpus" 2>"$out/fuzz.log" || { tail -40 "$out/fuzz.log"; exit 1; }
tail -15 "$out/fuzz.log"
