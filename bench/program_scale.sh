#!/usr/bin/env bash
# The real program as its users run it, at scale, against peers in the same run:
#   - WebSocket round trips (a read of OrvixSrv.Config::PROJECTNAME per message) over 1, 64 and 1,000
#     connections, against a bare Boost.Beast echo server on 2 threads (and Node's `ws` echo server when node
#     and the `ws` module are there);
#   - the memory of held idle WebSocket connections (resident growth ÷ connections at 1,000 and 10,000);
#   - a 1 KB and a 64 KB static file under wrk -t2 -c64, against Debian's nginx with 2 workers and sendfile.
#
#   bash bench/program_scale.sh [--seconds N] [--rounds R] [--only websocket|held|static]
#
# The program runs in a scratch folder (in /dev/shm where there is one) as scripts/run.sh runs it, with
# MAXSESSIONS and MAXCONNECTIONSPERCLIENT unlimited, the flood limits raised and every other key as shipped.
# Every server and every load client runs pinned to the same cores (ORVIX_BENCH_CORES, default the last two),
# as the figures of a two-core machine; the load client spreads its connections over 8 loopback source
# addresses and checks the first answer of every connection. R rounds (default 1) measure ours, then each
# peer, in turn; each side counts with the median of its rounds. Beside every rate the servers' CPU time per
# round trip or request is printed, which a machine shared with other work distorts less than the rates.
#
# The closing lines, one per case:
#   ratio websocket-1 vs beast-echo: X (p50/p99 ...)    ours ÷ the peer's round trips per second
#   ratio websocket-64 vs beast-echo: X (...)
#   ratio websocket-1000 vs beast-echo: X (...)
#   memory per held connection: N KiB (1000 connections; beast-echo M KiB)
#   memory per held connection: N KiB (10000 connections; beast-echo M KiB)
#   ratio static-1k vs nginx: X                          ours ÷ nginx's requests per second
#   ratio static-64k vs nginx: X
# A case whose run was not clean (a wrong or missing answer, a non-2xx answer) prints "unavailable" instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/nginx_peer.sh
source "$root/bench/nginx_peer.sh"

seconds=10
rounds=1
only=""
usage() {
  echo "usage: program_scale.sh [--seconds N] [--rounds R] [--only websocket|held|static]" >&2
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
    --only)
      [ "$#" -ge 2 ] && [[ "$2" =~ ^(websocket|held|static)$ ]] || usage
      only="$2"
      shift 2
      ;;
    *) usage ;;
  esac
done
runs() { [ -z "$only" ] || [ "$only" = "$1" ]; }

bash "$root/scripts/install-deps.sh" --bench
build="${ORVIX_BENCH_BUILD_DIR:-$root/build/bench}"
last=$(($(nproc) - 1))
cores="${ORVIX_BENCH_CORES:-$((last > 0 ? last - 1 : 0)),$last}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIX_BUILD_TESTS=OFF -DORVIX_BUILD_BENCH=ON \
  >/dev/null
# The program with its plug-ins and files, and the client.
cmake --build "$build" -j "${ORVIX_BENCH_JOBS:-$(nproc)}" --target all >/dev/null
program="$build/bin/OrvixSrv"
client="$build/bin/program_scale_client"
nginx_binary="$(command -v nginx || echo /usr/sbin/nginx)"

# Ten thousand held connections need as many descriptors on each side: the soft limit goes up to the hard one.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 10300 ]; then
  echo "the limit of open files ($(ulimit -n)) is below the 10,000 held connections and their margin" >&2
  exit 1
fi

scratch="${TMPDIR:-/tmp}"
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
work="$(mktemp -d "$scratch/program_scale.XXXXXX")"
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  exec 8>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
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
# The CPU ticks (user + system) process $1 has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_second="$(getconf CLK_TCK)"
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# Waits up to 30 s until `curl URL` answers; false when process $2 ended first.
wait_for_http() {
  for _ in $(seq 300); do
    if curl -s -o /dev/null "$1"; then return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# Waits up to 30 s until file $1 has a line "port N"; prints N.
wait_for_port_line() {
  for _ in $(seq 300); do
    if grep -q '^port ' "$1" 2>/dev/null; then
      awk '/^port / { print $2; exit }' "$1"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

data="$work/data"
mkdir -p "$data/project"
head -c 1024 /dev/urandom >"$data/project/file_1k.bin"
head -c 65536 /dev/urandom >"$data/project/file_64k.bin"

echo "program_scale: $seconds s per run, $rounds round(s); servers and clients on cores $cores"

# ---- Ours, configured as a user raises the limits; everything else as shipped.
(cd "$data" && "$program" --storageDir="$data" '--setConfig=PROJECTNAME="Plant"' --setConfig=MAXSESSIONS=-1 \
  --setConfig=MAXCONNECTIONSPERCLIENT=-1 --setConfig=FLOODPROTECTION=2147483647 \
  --setConfig=HTTP_FLOODPROTECTION=2147483647 >"$work/setconfig.log" 2>&1) || {
  echo "the program refused the configuration:" >&2
  cat "$work/setconfig.log" >&2
  exit 1
}
our_port="$(free_port)"
(cd "$data" && exec taskset -c "$cores" "$program" --storageDir="$data" --endpoint="http://127.0.0.1:$our_port") \
  >"$work/ours.log" 2>&1 &
our_pid=$!
pids+=("$our_pid")
if ! wait_for_http "http://127.0.0.1:$our_port/file_1k.bin" "$our_pid"; then
  echo "the program did not answer on port $our_port:" >&2
  tail -20 "$work/ours.log" >&2
  exit 1
fi

# ---- The Beast echo server, serving until its standard input (our descriptor 7) closes.
mkfifo "$work/echo.in"
taskset -c "$cores" "$client" echo-server --threads 2 <"$work/echo.in" >"$work/echo.out" 2>&1 &
echo_pid=$!
pids+=("$echo_pid")
exec 7>"$work/echo.in"
echo_port="$(wait_for_port_line "$work/echo.out")" || {
  echo "the echo server did not start:" >&2
  cat "$work/echo.out" >&2
  exit 1
}

# ---- Node's ws echo server, when node and the module are there (bufferutil is used when it is installed).
node_pid=""
node_port=""
if command -v node >/dev/null && node -e 'require("ws")' 2>/dev/null; then
  mkfifo "$work/node.in"
  taskset -c "$cores" node -e '
    const { WebSocketServer } = require("ws");
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0, perMessageDeflate: false });
    server.on("connection", (ws) => ws.on("message", (data, binary) => ws.send(data, { binary })));
    server.on("listening", () => console.log("port " + server.address().port));
    process.stdin.on("end", () => process.exit(0));
    process.stdin.resume();' <"$work/node.in" >"$work/node.out" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  exec 8>"$work/node.in"
  node_port="$(wait_for_port_line "$work/node.out")" || node_port=""
fi

# ---- WebSocket round trips
# Runs the client against port $1 (process $2) with $3 connections, "--echo" as $4 for a peer; sets `rate`,
# `p50`, `p99`, `cpu_us` (server CPU microseconds per round trip), or `problem`.
websocket_run() {
  local port="$1" pid="$2" connections="$3" echo_flag="${4:-}" report before after
  rate="" p50="" p99="" cpu_us="" problem=""
  before="$(cpu_ticks "$pid")"
  # shellcheck disable=SC2086
  report="$(taskset -c "$cores" "$client" websocket --port "$port" --connections "$connections" \
    --seconds "$seconds" $echo_flag 2>&1)" || true
  after="$(cpu_ticks "$pid")"
  if [[ "$report" =~ ^round_trips\ ([0-9]+)\ rate\ ([0-9.]+)\ p50_us\ ([0-9]+)\ p99_us\ ([0-9]+) ]]; then
    rate="${BASH_REMATCH[2]}"
    p50="${BASH_REMATCH[3]}"
    p99="${BASH_REMATCH[4]}"
    cpu_us="$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="${BASH_REMATCH[1]}" \
      'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
  else
    problem="$report"
  fi
}

websocket_lines=()
if runs websocket; then
  peers=("beast-echo $echo_port $echo_pid")
  [ -n "$node_port" ] && peers+=("node-ws $node_port $node_pid")
  for connections in 1 64 1000; do
    declare -A rates=() p50s=() p99s=() cpus=()
    clean=1
    for ((round = 1; round <= rounds; ++round)); do
      for side in "ours $our_port $our_pid" "${peers[@]}"; do
        read -r name port pid <<<"$side"
        flag=""
        [ "$name" != ours ] && flag="--echo"
        websocket_run "$port" "$pid" "$connections" "$flag"
        if [ -n "$problem" ]; then
          printf 'websocket-%-5s %-10s INVALID: %s\n' "$connections" "$name" "$problem"
          clean=0
          continue
        fi
        printf 'websocket-%-5s %-10s %9.0f round trips/s  p50 %6s us  p99 %6s us  server CPU %6s us per round trip\n' \
          "$connections" "$name" "$rate" "$p50" "$p99" "$cpu_us"
        rates[$name]+="$rate "
        p50s[$name]+="$p50 "
        p99s[$name]+="$p99 "
        cpus[$name]+="$cpu_us "
      done
    done
    for side in "${peers[@]}"; do
      read -r name _ _ <<<"$side"
      if [ "$clean" -eq 1 ]; then
        # shellcheck disable=SC2086
        websocket_lines+=("$(awk -v a="$(median ${rates[ours]})" -v b="$(median ${rates[$name]})" \
          -v op50="$(median ${p50s[ours]})" -v op99="$(median ${p99s[ours]})" \
          -v pp50="$(median ${p50s[$name]})" -v pp99="$(median ${p99s[$name]})" \
          -v oc="$(median ${cpus[ours]})" -v pc="$(median ${cpus[$name]})" -v c="$connections" -v n="$name" \
          'BEGIN { printf "ratio websocket-%s vs %s: %.2f (ours p50 %d us p99 %d us, %s us CPU; %s p50 %d us p99 %d us, %s us CPU)",
                   c, n, a / b, op50, op99, oc, n, pp50, pp99, pc }')")
      else
        websocket_lines+=("ratio websocket-$connections vs $name: unavailable (a run was not clean)")
      fi
    done
    unset rates p50s p99s cpus
  done
fi

# ---- Held idle connections
held_lines=()
if runs held; then
  for connections in 1000 10000; do
    report_ours="$(taskset -c "$cores" "$client" hold --port "$our_port" --connections "$connections" \
      --pid "$our_pid" 2>&1)" || true
    report_peer="$(taskset -c "$cores" "$client" hold --port "$echo_port" --connections "$connections" \
      --pid "$echo_pid" --echo 2>&1)" || true
    echo "held-$connections ours       $report_ours"
    echo "held-$connections beast-echo $report_peer"
    if [[ "$report_ours" =~ per_connection_kib\ ([0-9.-]+) ]]; then
      ours_kib="${BASH_REMATCH[1]}"
      peer_kib="unavailable"
      [[ "$report_peer" =~ per_connection_kib\ ([0-9.-]+) ]] && peer_kib="${BASH_REMATCH[1]} KiB"
      held_lines+=("memory per held connection: $ours_kib KiB ($connections connections; beast-echo $peer_kib)")
    else
      held_lines+=("memory per held connection: unavailable ($connections connections: $report_ours)")
    fi
  done
fi

# ---- Static files against nginx
static_lines=()
if runs static; then
  nginx_port="$(free_port)"
  write_nginx_config "$work/nginx" "$nginx_port" "$data/project" 2 16384
  taskset -c "$cores" "$nginx_binary" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  if ! wait_for_http "http://127.0.0.1:$nginx_port/file_1k.bin" "$nginx_pid"; then
    echo "nginx did not answer on port $nginx_port:" >&2
    cat "$work/nginx.log" "$work/nginx/error.log" >&2 || true
    exit 1
  fi

  # Measures port $1 for target $2 (the file $3); sets `rate` and `cpu_us` (the server's CPU microseconds
  # per request, over every process of its group) or `problem`.
  static_run() {
    local port="$1" target="$2" file="$3" report measured requests before after
    rate="" cpu_us="" problem=""
    if ! curl -s -o "$work/answer.bin" -w '%{http_code}' "http://127.0.0.1:$port$target" >"$work/status" ||
      [ "$(cat "$work/status")" != 200 ] || ! cmp -s "$work/answer.bin" "$file"; then
      problem="the check request did not answer 200 with the file's bytes"
      return
    fi
    before="$(server_ticks "$port")"
    report="$(taskset -c "$cores" wrk -t2 -c64 -d"${seconds}s" --timeout 5s "http://127.0.0.1:$port$target" 2>&1)" || {
      problem="wrk failed: $report"
      return
    }
    after="$(server_ticks "$port")"
    measured="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$report")"
    requests="$(awk '/requests in/ { print $1 }' <<<"$report")"
    if [ -z "$measured" ]; then
      problem="no rate in the report: $report"
    elif grep -q 'Non-2xx or 3xx responses:' <<<"$report"; then
      problem="$(grep 'Non-2xx or 3xx responses:' <<<"$report" | tr -s ' ')"
    elif grep -q 'Socket errors:' <<<"$report"; then
      problem="$(grep 'Socket errors:' <<<"$report" | tr -s ' ')"
    else
      rate="$measured"
      cpu_us="$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" \
        'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
    fi
  }
  # The CPU ticks of the server on port $1: ours, or nginx's master and workers.
  server_ticks() {
    if [ "$1" = "$our_port" ]; then
      cpu_ticks "$our_pid"
    else
      local sum=0 pid
      for pid in $nginx_pid $(pgrep -P "$nginx_pid"); do sum=$((sum + $(cpu_ticks "$pid"))); done
      echo "$sum"
    fi
  }

  for size in 1k 64k; do
    file="$data/project/file_$size.bin"
    ours_rates=() nginx_rates=() ours_cpus=() nginx_cpus=()
    clean=1
    for ((round = 1; round <= rounds; ++round)); do
      for side in ours nginx; do
        port="$our_port"
        [ "$side" = nginx ] && port="$nginx_port"
        static_run "$port" "/file_$size.bin" "$file"
        if [ -n "$problem" ]; then
          printf 'static-%-4s %-6s INVALID: %s\n' "$size" "$side" "$problem"
          clean=0
          continue
        fi
        printf 'static-%-4s %-6s %9.0f requests/s  server CPU %6s us per request\n' "$size" "$side" "$rate" "$cpu_us"
        if [ "$side" = ours ]; then
          ours_rates+=("$rate") ours_cpus+=("$cpu_us")
        else
          nginx_rates+=("$rate") nginx_cpus+=("$cpu_us")
        fi
      done
    done
    if [ "$clean" -eq 1 ]; then
      static_lines+=("$(awk -v a="$(median "${ours_rates[@]}")" -v b="$(median "${nginx_rates[@]}")" \
        -v oc="$(median "${ours_cpus[@]}")" -v pc="$(median "${nginx_cpus[@]}")" -v s="$size" \
        'BEGIN { printf "ratio static-%s vs nginx: %.2f (ours %s us CPU per request, nginx %s us)", s, a / b, oc, pc }')")
    else
      static_lines+=("ratio static-$size vs nginx: unavailable (a run was not clean)")
    fi
  done
fi

for line in "${websocket_lines[@]}" "${held_lines[@]}" "${static_lines[@]}"; do echo "$line"; done
