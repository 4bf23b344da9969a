#!/usr/bin/env bash
# Installs what is missing, builds the server and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest. The benchmarks are not built here: they are
# measured without sanitizers by scripts/bench.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${ORVIX_TEST_BUILD_DIR:-$root/build/test}"
jobs="$(nproc)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIX_SANITIZE=ON -DORVIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# The fuzz targets, in a clang build tree of their own (fuzz/CMakeLists.txt): every kept input replayed, a few
# seconds of fuzzing per target, and the proof that a planted fault is found.
fuzz_build="${ORVIX_FUZZ_BUILD_DIR:-$root/build/fuzz}"
fuzz_jobs="${ORVIX_FUZZ_JOBS:-$jobs}"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -G Ninja -DORVIX_FUZZ=ON >/dev/null
cmake --build "$fuzz_build" -j "$fuzz_jobs"
ctest --test-dir "$fuzz_build" --output-on-failure -j "$fuzz_jobs"

# clang's thread-safety analysis of the libraries whose locks are annotated (fuzz/thread_safety.sh): only those
# targets, without tests, in a clang tree of their own beside the fuzz tree.
ORVIX_FUZZ_JOBS="$fuzz_jobs" bash "$root/fuzz/thread_safety.sh"
