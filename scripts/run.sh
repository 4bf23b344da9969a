#!/usr/bin/env bash
# Builds the server (Release, in build/release) and runs it on 127.0.0.1 with the sample project.
#   bash scripts/run.sh [DATA_DIRECTORY]
# The data directory (default build/run) becomes the server's working directory: it holds the storage,
# the logger's database, the logs, the lock file and the project the server serves (its "project" folder,
# refreshed from the repository's project/ at every run). A first run names the project "Sample project".
# The server stops with Ctrl+C.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="$root/build/release"
# Measured as the CPU time of a build from scratch (about 13 minutes) shared by two cores.
echo "Building Release in build/release: about 7 minutes on two cores the first time, moments after that."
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

# A port nobody listens on now; the server takes it a moment later.
port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
echo "http://127.0.0.1:$port/"
exec "${server[@]}" "--endpoint=http://127.0.0.1:$port"
