#!/usr/bin/env bash
# Builds the JSON reader fuzz target with clang and libFuzzer (the main build uses g++, which has no
# libFuzzer) and runs it for a fixed time over the seed corpus. Any crash, leak, sanitizer report or broken
# round trip makes it exit non-zero.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/fuzz"
seconds="${ORVIX_FUZZ_SECONDS:-20}"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/sdk/include" -I"$root/sdk/src")
mkdir -p "$out/obj" "$out/corpus-json"

# One compiler per source, so that the build stays short within the test's time limit.
sources=("$root/fuzz/json_reader_fuzz.cpp" "$root"/sdk/src/node/*.cpp "$root"/sdk/src/json/*.cpp)
objects=()
pids=()
for source in "${sources[@]}"; do
  object="$out/obj/$(basename "$(dirname "$source")")_$(basename "$source" .cpp).o"
  objects+=("$object")
  clang++ "${flags[@]}" -c "$source" -o "$object" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do
  wait "$pid"
done
clang++ "${flags[@]}" "${objects[@]}" -o "$out/json_reader_fuzz"

# New inputs go to the corpus under build/; the seeds in the tree are only read.
"$out/json_reader_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus-json" "$root/fuzz/corpus/json"
