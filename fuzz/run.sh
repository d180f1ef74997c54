#!/usr/bin/env bash
# Runs one fuzz target with libFuzzer, ASan and UBSan for a given time:
#   bash fuzz/run.sh TARGET SECONDS [libFuzzer options…]
# TARGET is a folder name under fuzz/corpus (connect_answer, packets, …).
# The working corpus grows in build/fuzz/corpus/TARGET, seeded from the
# repository's; crashes land in build/fuzz/artifacts/TARGET. A crash worth
# keeping is copied into fuzz/corpus/TARGET, which ctest replays.
set -euo pipefail

target=${1:?target}
seconds=${2:?seconds}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
[ -d "$root/fuzz/corpus/$target" ] || { echo "no such target: $target" >&2; exit 2; }

# Debian's clang 16 is the first whose libFuzzer runtime and C++ front end
# take this code; its concepts macro is raised so libstdc++ offers
# std::expected, which clang 16 handles.
clang=clang++-16
if ! command -v "$clang" >/dev/null || [ ! -e /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null
fi

build=$root/build/fuzz
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
if [ ! -f "$build/CMakeCache.txt" ]; then
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER="$clang" -DVARDEL_LIBFUZZER=ON \
    -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS="$flags -U__cpp_concepts -D__cpp_concepts=202002L -Wno-unknown-warning-option -Wno-builtin-macro-redefined" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >"$build.configure.log" 2>&1 ||
    { tail -30 "$build.configure.log" >&2; rm -f "$build/CMakeCache.txt"; exit 1; }
fi
cmake --build "$build" -j2 --target "fuzz_$target"

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$artifacts"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
exec "$build/fuzz/fuzz_$target" "$corpus" "$root/fuzz/corpus/$target" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "$@"
