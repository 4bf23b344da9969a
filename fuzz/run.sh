#!/usr/bin/env bash
# Fuzzes one target for longer than the test command does, in the clang build tree of the fuzz targets
# (fuzz/CMakeLists.txt; configured here when it is not there yet), with the options and corpora of its CTest
# entry: new inputs go to the corpus grown in the tree, a crash input to the tree's artifacts folder, whose
# path libFuzzer prints. Any crash, leak, sanitizer report or broken property makes it exit non-zero.
#
#   fuzz/run.sh [target] [seconds]   target: json_reader (the default), url_http, filter_text, schema_validate,
#                                    tar_reader, iso8601, symbol_path, request_protocol, web_objects,
#                                    logger_query, template_compiler, pyx_router or pyx_type_text; seconds:
#                                    600 by default
#
# ORVIX_FUZZ_BUILD_DIR names the tree (build/fuzz by default), ORVIX_FUZZ_JOBS the compilers at once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORVIX_FUZZ_BUILD_DIR:-$root/build/fuzz}"
target="${1:-json_reader}"
seconds="${2:-600}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DORVIX_FUZZ=ON >/dev/null
elif ! grep -q '^ORVIX_FUZZ:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "$build is not a fuzz tree (configure it with -DORVIX_FUZZ=ON, or set ORVIX_FUZZ_BUILD_DIR)" >&2
  exit 2
fi
# The program and its options, one a line, as the configure wrote them for this target.
options="$build/fuzz/$target.args"
if [ ! -f "$options" ]; then
  echo "unknown fuzz target '$target'" >&2
  exit 2
fi
cmake --build "$build" --target "${target}_fuzz" -j "${ORVIX_FUZZ_JOBS:-$(nproc)}"
mapfile -t command < "$options"
exec "${command[0]}" -max_total_time="$seconds" "${command[@]:1}"
