#!/usr/bin/env bash
# Builds the benchmarks without sanitizers (Release, in build/bench) and runs them, each against its peers in
# the same run. Every benchmark but the web ones and login_bench runs pinned to one core; those run a listener
# (or the program) and a peer on threads of their own and a load client beside them, or compare 8 threads at
# once, so they are not pinned.
#
#   bash scripts/bench.sh                 every benchmark under bench/
#   bash scripts/bench.sh NAME [NAME...]  only these (json_bench, json_memory, http_static_bench, ...); the
#                                         arguments after -- go to each program (--benchmark_filter=..., --seconds N)
#
# ORVIX_BENCH_CORE names the core (default: the last one); ORVIX_BENCH_BUILD_DIR the build folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" --bench
build="${ORVIX_BENCH_BUILD_DIR:-$root/build/bench}"
core="${ORVIX_BENCH_CORE:-$(($(nproc) - 1))}"

names=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  names+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
if [ "${#names[@]}" -eq 0 ]; then
  for source in "$root"/bench/*_bench.cpp "$root/bench/json_memory.cpp"; do
    names+=("$(basename "$source" .cpp)")
  done
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIX_BUILD_TESTS=OFF -DORVIX_BUILD_BENCH=ON \
  >/dev/null
# The benchmarks load the plug-ins beside them (storage, logger, Lua, user management): the default target
# builds those with the programs.
cmake --build "$build" -j "$(nproc)" --target all

failed=()
for name in "${names[@]}"; do
  program="$build/bin/$name"
  if [ ! -x "$program" ]; then
    echo "no benchmark named '$name'" >&2
    failed+=("$name")
    continue
  fi
  echo "== $name"
  case "$name" in
    http_static_bench | websocket_roundtrip_bench | http_listener_bridge_bench | login_bench) runner=() ;;
    *) runner=(taskset -c "$core") ;;
  esac
  "${runner[@]}" "$program" "$@" || failed+=("$name")
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
