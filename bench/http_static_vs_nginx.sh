#!/usr/bin/env bash
# The real program serving a static file against Debian's nginx serving the same folder, both driven by wrk.
#
#   bash bench/http_static_vs_nginx.sh [--seconds N] [--rounds R]
#
# A temporary data folder gets a project folder holding one 1 KB file of random bytes. The program runs from
# that folder on 127.0.0.1 with its flood limits raised through --setConfig, as a user would raise them (every
# other key keeps its default: the response cache, entity tags and gzip stay on); nginx runs as the same user
# with a configuration of its own in the temporary folder, serving the same project folder. Each listens on a
# free port of its own, runs pinned to one core (ORVIX_BENCH_CORE, default the last) with one worker there,
# and is measured alone with wrk -t2 -c64 on the other cores for N seconds (default 10). Both stay up while
# R rounds (default 1) measure ours, then nginx, in turn, so that a machine shared with other work slows
# both sides alike; each side's figure is the median of its rounds. Before a run one request must answer
# 200 with the file's exact bytes, and after it wrk must report no non-2xx answer and no socket error;
# otherwise the run gives no ratio.
#
# Prints each run's requests/s, each side's median and `ratio <ours/nginx>`. ORVIX_BENCH_BUILD_DIR names the
# build folder (default build/bench); the program is built there first (Release), as scripts/bench.sh
# builds it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/nginx_peer.sh
source "$root/bench/nginx_peer.sh"

seconds=10
rounds=1
usage() {
  echo "usage: http_static_vs_nginx.sh [--seconds N] [--rounds R]" >&2
  exit 2
}
while [ "$#" -gt 0 ]; do
  case "$1" in
    --seconds)
      [ "$#" -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 3600 ] || usage
      seconds="$2"
      shift 2
      ;;
    --rounds)
      [ "$#" -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 100 ] || usage
      rounds="$2"
      shift 2
      ;;
    *) usage ;;
  esac
done

bash "$root/scripts/install-deps.sh" --bench
build="${ORVIX_BENCH_BUILD_DIR:-$root/build/bench}"
core="${ORVIX_BENCH_CORE:-$(($(nproc) - 1))}"
# The client's cores: every core but the servers' one.
client_cores="$(python3 -c "import os; print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)) if c != $core))")"
connections=64
threads=2

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIX_BUILD_TESTS=OFF -DORVIX_BUILD_BENCH=ON \
  >/dev/null
cmake --build "$build" -j "${ORVIX_BENCH_JOBS:-$(nproc)}" --target OrvixSrv >/dev/null
program="$build/bin/OrvixSrv"
nginx_binary="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d "${TMPDIR:-/tmp}/http_static_vs_nginx.XXXXXX")"
our_pid=""
nginx_pid=""
cleanup() {
  for pid in "$our_pid" "$nginx_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

data="$work/data"
mkdir -p "$data/project"
head -c 1024 /dev/urandom >"$data/project/file_1k.bin"
target=/file_1k.bin

# Waits until the server on port $1, process $2, answers; false after a generous ceiling.
wait_for_answer() {
  for _ in $(seq 300); do
    if curl -s -o /dev/null "http://127.0.0.1:$1$target"; then return 0; fi
    if ! kill -0 "$2" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

# Measures the server on port $1 named $2; prints its rate, or INVALID with the reason, and sets `rate`.
measure() {
  local port="$1" name="$2"
  rate=""
  if ! curl -s -o "$work/answer.bin" -w '%{http_code}' "http://127.0.0.1:$port$target" >"$work/status" ||
    [ "$(cat "$work/status")" != 200 ] || ! cmp -s "$work/answer.bin" "$data/project/file_1k.bin"; then
    printf '%-6s INVALID: the check request did not answer 200 with the file'"'"'s bytes\n' "$name"
    return
  fi
  local report
  report="$(taskset -c "$client_cores" wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 5s \
    "http://127.0.0.1:$port$target" 2>&1)" || {
    printf '%-6s INVALID: wrk failed: %s\n' "$name" "$report"
    return
  }
  local measured
  measured="$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")"
  if [ -z "$measured" ]; then
    printf '%-6s INVALID: no rate in the report: %s\n' "$name" "$report"
  elif grep -q 'Non-2xx or 3xx responses:' <<<"$report"; then
    printf '%-6s %12.0f requests/s  INVALID: %s\n' "$name" "$measured" \
      "$(grep 'Non-2xx or 3xx responses:' <<<"$report" | tr -s ' ')"
  elif grep -q 'Socket errors:' <<<"$report"; then
    printf '%-6s %12.0f requests/s  INVALID: %s\n' "$name" "$measured" "$(grep 'Socket errors:' <<<"$report")"
  else
    printf '%-6s %12.0f requests/s\n' "$name" "$measured"
    rate="$measured"
  fi
}

echo "http_static_vs_nginx: wrk -t$threads -c$connections for $seconds s per run, $rounds round(s), 1 KB file;" \
  "servers on core $core"

# ---- Ours: the flood limits raised to the largest window count, everything else as it is shipped.
(cd "$data" && "$program" --storageDir="$data" --setConfig=FLOODPROTECTION=2147483647 \
  --setConfig=HTTP_FLOODPROTECTION=2147483647 >"$work/setconfig.log" 2>&1) || {
  echo "the program refused the configuration:" >&2
  cat "$work/setconfig.log" >&2
  exit 1
}
our_port="$(free_port)"
(cd "$data" && exec taskset -c "$core" "$program" --storageDir="$data" --endpoint="http://127.0.0.1:$our_port") \
  >"$work/ours.log" 2>&1 &
our_pid=$!
if ! wait_for_answer "$our_port" "$our_pid"; then
  echo "the program did not answer on port $our_port:" >&2
  tail -20 "$work/ours.log" >&2
  exit 1
fi

# ---- nginx: Debian's shipped settings for serving files (sendfile, tcp_nopush, its keep-alive defaults), one
# worker on the servers' core as ours has one core, no access log as ours writes none.
nginx_port="$(free_port)"
write_nginx_config "$work/nginx" "$nginx_port" "$data/project" 1 1024
taskset -c "$core" "$nginx_binary" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
nginx_pid=$!
if ! wait_for_answer "$nginx_port" "$nginx_pid"; then
  echo "nginx did not answer on port $nginx_port:" >&2
  cat "$work/nginx.log" "$work/nginx/error.log" >&2 || true
  exit 1
fi

# ---- The rounds: ours, then nginx, each measured while the other waits idle on the same core.
ours_rates=()
nginx_rates=()
clean=1
for ((round = 1; round <= rounds; ++round)); do
  measure "$our_port" ours
  if [ -n "$rate" ]; then ours_rates+=("$rate"); else clean=0; fi
  measure "$nginx_port" nginx
  if [ -n "$rate" ]; then nginx_rates+=("$rate"); else clean=0; fi
done

# The median of the numbers given.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

if [ "$clean" -eq 1 ]; then
  ours_rate="$(median "${ours_rates[@]}")"
  nginx_rate="$(median "${nginx_rates[@]}")"
  if [ "$rounds" -gt 1 ]; then
    printf 'median ours %.0f requests/s, nginx %.0f requests/s\n' "$ours_rate" "$nginx_rate"
  fi
  awk -v a="$ours_rate" -v b="$nginx_rate" 'BEGIN { printf "ratio %.2f\n", a / b }'
else
  echo "ratio unavailable: a run was not clean"
fi
