#!/usr/bin/env bash
# Builds the application's fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) and runs each for a while, starting from
# its kept inputs. Not part of the build or the tests, which replay the kept
# inputs only: an input that breaks a target belongs in the target's folder
# here, named for what it broke.
#   app/tests/fuzz/run.sh [seconds] [json_stores|mcp_lines|all]   (default 180 each, all)
# Needs a configured build (deps/build) for the generated catalog source.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${LARKOSTRA_BUILD:-$root/build}
out=${FUZZ_OUT:-$build/fuzz-app}
secs=${1:-180}
which=${2:-all}
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [[ -z $cxx ]]; then
  echo "clang++ not found: install the Debian packages clang-14 and libclang-rt-14-dev" >&2
  exit 1
fi
models_json=$build/app/generated/models_json.cpp
[[ -f $models_json ]] || { echo "no $models_json: run deps/build first" >&2; exit 1; }
yy=$root/.deps/yyjson/usr
# (clang 14 cannot emit the function-type check for coroutines.)
flags=(-std=c++20 -g -O1 -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
       -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DLARKOSTRA_VERSION=\"1.0.0\"
       # asio looks for clang's coroutines in libc++ only; libstdc++ has them too.
       -DASIO_HAS_CO_AWAIT=1
       -I "$root/app/src" -I "$root/app/tests" -I "$yy/include" $(pkg-config --cflags libbrotlidec libcurl))
libs=(-L "$yy/lib/x86_64-linux-gnu" -lyyjson -Wl,-rpath,"$yy/lib/x86_64-linux-gnu"
      -lcurl -lcrypto -licuuc -lbrotlidec -lbrotlienc -lpthread)
mkdir -p "$out/obj"

# The application's core, as the build has it (no window, no main).
mapfile -t sources < <(find "$root/app/src" -name '*.cpp' ! -name main.cpp ! -path '*/shell/gtk_*' | sort)
sources+=("$models_json")
obj() { echo "$out/obj/$(echo "$1" | sed -e "s#^$root/##" -e 's#/#_#g').o"; }
objects=()
for s in "${sources[@]}"; do objects+=("$(obj "$s")"); done
# Each source compiled again only when it is newer than its object.
export cxx out root
export FLAGS_STR="${flags[*]}"
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c '
  o=$out/obj/$(echo "{}" | sed -e "s#^$root/##" -e "s#/#_#g").o
  if [[ ! -f $o || {} -nt $o ]]; then $cxx $FLAGS_STR -fsanitize=fuzzer-no-link -c {} -o $o; fi'

run() {  # target, extra libFuzzer options...
  local name=$1; shift
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/${name}_fuzz.cpp" "${objects[@]}" "${libs[@]}" -o "$out/${name}_fuzz"
  mkdir -p "$out/corpus-$name" "$out/artifacts"
  cp -n "$here/$name"/* "$out/corpus-$name/" 2>/dev/null || true
  (cd "$out" && "$out/${name}_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=30 \
      -artifact_prefix="$out/artifacts/$name-" -print_final_stats=1 "$@" "$out/corpus-$name" \
      2>"$out/$name.log") || { tail -60 "$out/$name.log"; exit 1; }
  tail -15 "$out/$name.log"
}
if [[ $which == json_stores || $which == all ]]; then run json_stores; fi
# The server's tasks keep allocations across inputs: leaks are looked for only at the end.
if [[ $which == mcp_lines || $which == all ]]; then run mcp_lines -detect_leaks=0; fi
