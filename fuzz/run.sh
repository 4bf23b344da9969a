#!/usr/bin/env bash
# Builds the JSON reader fuzz target with clang and libFuzzer (the main build uses g++, which has no
# libFuzzer) and runs it for a fixed time over the seed corpus. Any crash, leak, sanitizer report or broken
# round trip makes it exit non-zero.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/fuzz"
seconds="${ORVIX_FUZZ_SECONDS:-20}"
mkdir -p "$out/corpus-json"

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/sdk/include" -I"$root/sdk/src" \
  "$root/fuzz/json_reader_fuzz.cpp" "$root"/sdk/src/node/*.cpp "$root"/sdk/src/json/*.cpp \
  -o "$out/json_reader_fuzz"

# New inputs go to the corpus under build/; the seeds in the tree are only read.
"$out/json_reader_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus-json" "$root/fuzz/corpus/json"
