#!/usr/bin/env bash
# Builds the server (Release, in build/release) and runs it on 127.0.0.1 with the sample project.
#   bash scripts/run.sh [DATA_DIRECTORY]
# The data directory (default build/run) becomes the server's working directory: it holds the storage,
# the logger's database, the logs, the lock file and the project the server serves (its "project" folder,
# refreshed from the repository's project/ at every run). A first run names the project "Sample project" and
# gives the server the endpoint http://127.0.0.1:PORT, PORT 2010 when that is free, else a free one; the port
# is kept in the data directory's run.port, and later runs start with the endpoints the storage holds, so
# endpoints added meanwhile stay and the address stays the same.
# ZTPYX_ROUTER (the device extension's router, ADDRESS:PORT) given once is kept in run.ztpyx_router for later
# runs; ZTPYX_ROUTER= (empty) forgets it.
# ORVIX_RUN_BUILD_DIR names another build tree whose bin/OrvixSrv runs (the tests point it at their own).
# The server stops with Ctrl+C.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="${ORVIX_RUN_BUILD_DIR:-$root/build/release}"
# Measured as the CPU time of a build from scratch (about 13 minutes) shared by two cores.
echo "Building Release in $build: about 7 minutes on two cores the first time, moments after that."
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIX_BUILD_TESTS=OFF -DORVIX_BUILD_BENCH=OFF \
  >/dev/null
# The default target: the program, its files and the extension plug-ins beside it.
cmake --build "$build" -j "$(nproc)"
bin="$build/bin"

data="${1:-$root/build/run}"
mkdir -p "$data/project"
data="$(cd "$data" && pwd)"
cp -R "$root/project/." "$data/project/"
cd "$data"

# The plug-ins lie beside the program, where the server looks for its extensions by default.
server=("$bin/OrvixSrv" "--storageDir=$data")
if [ ! -e "$data/storage.db" ]; then
  "${server[@]}" '--setConfig=PROJECTNAME="Sample project"'
fi

# --endpoint replaces the stored ENDPOINTS, so it is given once: later runs keep what was added since.
endpoint=()
if [ -s "$data/run.port" ]; then
  port="$(cat "$data/run.port")"
else
  port="$(/usr/bin/python3 - <<'PY'
import socket

def bindable(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return None
        return probe.getsockname()[1]

# 2010, which the README's examples use, when nobody listens on it; otherwise one the system picks.
print(bindable(2010) or bindable(0))
PY
)"
  echo "$port" >"$data/run.port"
  endpoint=("--endpoint=http://127.0.0.1:$port")
fi

if [ -n "${ZTPYX_ROUTER+set}" ]; then
  if [ -n "$ZTPYX_ROUTER" ]; then
    echo "$ZTPYX_ROUTER" >"$data/run.ztpyx_router"
  else
    rm -f "$data/run.ztpyx_router"
    unset ZTPYX_ROUTER
  fi
elif [ -s "$data/run.ztpyx_router" ]; then
  ZTPYX_ROUTER="$(cat "$data/run.ztpyx_router")"
  export ZTPYX_ROUTER
  echo "ZTPYX_ROUTER=$ZTPYX_ROUTER (kept from an earlier run; ZTPYX_ROUTER= forgets it)"
fi

echo "http://127.0.0.1:$port/"
exec "${server[@]}" "${endpoint[@]}"
