#!/usr/bin/env bash
# Builds the music engine's GGUF and safetensors fuzzers (clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for a while.
# Not part of the build or the tests: crashing inputs they find belong in
# gguf_reader_test.cpp or safetensors_test.cpp as byte arrays.
#   engines/music/tests/fuzz/run.sh [seconds] [gguf|loaders|safetensors|all]   (default 180 each, all)
# gguf and safetensors fuzz the container readers; loaders puts GGUF files
# through the networks' loaders as the model store runs them (see
# gguf_loaders_fuzz.cpp), built from the whole engine and seeded by
# gguf_loaders_seeds of a configured build (deps/build). Installs clang's
# Debian packages when they are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=${LARKOSTRA_BUILD:-$root/build}
out=${FUZZ_OUT:-$build/fuzz}
secs=${1:-180}
which=${2:-all}
case $which in gguf|loaders|safetensors|all) ;; *) echo "unknown target '$which'" >&2; exit 2;; esac

# clang 14 with its sanitizer and libFuzzer runtimes, and its OpenMP (the VAE's CPU path).
packages=(clang-14 libclang-rt-14-dev libomp-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "run.sh: installing Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cxx=$(command -v clang++-14 || true)
if [[ -z $cxx ]]; then
  echo "clang++-14 not found: install the Debian packages ${packages[*]}" >&2
  exit 1
fi
ggml=$root/.deps/ggml
yy=$root/.deps/yyjson/usr
src=$root/engines/music/src
support=$root/engines/music/tests/support
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$src")
mkdir -p "$out/corpus" "$out/corpus-safetensors" "$out/corpus-loaders" "$out/artifacts"
# Seeds: a few valid files from the fixture writers.
if [[ -z $(ls -A "$out/corpus") || -z $(ls -A "$out/corpus-safetensors") ]]; then
  "$cxx" -std=c++20 -O1 -I "$support" -I "$src" -I "$ggml/include" \
    "$here/seeds.cpp" "$support/gguf_writer.cpp" "$support/safetensors_writer.cpp" "$src/gguf_reader.cpp" \
    -L "$ggml/lib" -lggml-base -Wl,-rpath,"$ggml/lib" -o "$out/seeds"
  "$out/seeds" "$out/corpus" "$out/corpus-safetensors"
fi
run() {  # name corpus max_len [libFuzzer options...]
  local name=$1 corpus=$2 max_len=$3
  shift 3
  cd "$out"
  "$out/$name" -max_total_time="$secs" -max_len="$max_len" -artifact_prefix="$out/artifacts/$name-" \
    -print_final_stats=1 "$@" "$corpus" 2>"$out/$name.log" || { tail -40 "$out/$name.log"; exit 1; }
  tail -15 "$out/$name.log"
}
if [[ $which == gguf || $which == all ]]; then
  "$cxx" "${flags[@]}" -I "$ggml/include" "$here/gguf_header_fuzz.cpp" "$src/gguf_reader.cpp" \
    -L "$ggml/lib" -lggml-base -Wl,-rpath,"$ggml/lib" -o "$out/gguf_header_fuzz"
  run gguf_header_fuzz "$out/corpus" 4096
fi
if [[ $which == loaders || $which == all ]]; then
  seeds=$build/tests/gguf_loaders_seeds
  [[ -x $seeds ]] || { echo "no $seeds: run deps/build first" >&2; exit 1; }
  if [[ ! -d $out/seeds-loaders ]]; then
    mkdir -p "$out/seeds-loaders.tmp" && "$seeds" "$out/seeds-loaders.tmp" && mv "$out/seeds-loaders.tmp" "$out/seeds-loaders"
  fi
  [[ -n $(ls -A "$out/corpus-loaders") ]] || cp "$out"/seeds-loaders/* "$out/corpus-loaders/"
  # Every engine source but the program's entry and its fatal exit (the target
  # has its own), each compiled again when any engine source is newer than it.
  mkdir -p "$out/obj-loaders"
  objects=()
  for s in "$src"/*.cpp; do
    base=$(basename "$s" .cpp)
    [[ $base == main || $base == fatal ]] || objects+=("$out/obj-loaders/$base.o")
  done
  export cxx src out
  export FLAGS_STR="-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fopenmp -I $src -I $ggml/include -I $yy/include"
  printf '%s\n' "${objects[@]}" | xargs -P "$(nproc)" -I{} bash -c '
    o={}; s=$src/$(basename "$o" .o).cpp
    if [[ ! -f $o || -n $(find "$src" -newer "$o" -print -quit) ]]; then $cxx $FLAGS_STR -c "$s" -o "$o"; fi'
  "$cxx" -O1 -c "$here/coverage_counters.cpp" -o "$out/obj-loaders/coverage_counters.o"
  "$cxx" "${flags[@]}" -fopenmp -I "$ggml/include" -I "$yy/include" "$here/gguf_loaders_fuzz.cpp" "${objects[@]}" \
    "$out/obj-loaders/coverage_counters.o" \
    -L "$ggml/lib" -lggml-base -l:libggml.v0.9.0.so -Wl,-rpath,"$ggml/lib" \
    -L "$yy/lib/x86_64-linux-gnu" -lyyjson -Wl,-rpath,"$yy/lib/x86_64-linux-gnu" -ldnnl -lpthread -ldl \
    -o "$out/gguf_loaders_fuzz"
  # ggml looks for its CPU backends beside the program.
  ln -sf "$ggml"/lib/libggml-cpu-*.so "$out/"
  # The VAE seeds loaded once before the children, for oneDNN's primitive
  # cache. Inputs are headers of up to a few tens of kilobytes; one that takes
  # a minute is a hang. No RSS thread: the target forks, and a child forked
  # while that thread holds the allocator's lock waits on it for ever; the
  # malloc limit still catches a huge allocation.
  GGUF_LOADERS_WARM=$(printf '%s:' "$out"/seeds-loaders/seed-vae-*) \
    run gguf_loaders_fuzz "$out/corpus-loaders" 65536 -timeout=60 -rss_limit_mb=0 -malloc_limit_mb=4096
fi
if [[ $which == safetensors || $which == all ]]; then
  "$cxx" "${flags[@]}" "$here/safetensors_header_fuzz.cpp" "$src/safetensors.cpp" -o "$out/safetensors_header_fuzz"
  run safetensors_header_fuzz "$out/corpus-safetensors" 4096
fi
