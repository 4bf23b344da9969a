#!/usr/bin/env bash
# clang's thread-safety analysis (-Werror=thread-safety, Helper/thread_annotations.h) over the libraries whose
# locks are annotated: builds only those targets, without tests, in a clang tree of their own. A member read or
# written without the lock that guards it, or a function called without the lock it requires, fails the build.
#
# ORVIX_THREAD_SAFETY_BUILD_DIR names the tree (build/thread-safety by default), ORVIX_FUZZ_JOBS the compilers
# at once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORVIX_THREAD_SAFETY_BUILD_DIR:-$root/build/thread-safety}"
# One line per folder; a folder is listed once its findings are fixed.
targets=(
  orvix_helper   # Libraries/Helper
  orvix_config   # OrvixSrv/config
  orvix_auth     # OrvixSrv/auth
  orvix_sessions # OrvixSrv/sessions
  orvix_websrv orvix_file_rules # Libraries/WebSrv
  orvix_config_endpoints        # OrvixSrv/endpoints
  orvix_host                    # OrvixSrv/host
  orvix_discovery               # OrvixSrv/network/discovery
  orvix_network                 # OrvixSrv/network
  orvix_pyx_status              # OrvixSrv/network/pyx/status
  orvix_pyx_core                # extensions/pyx
  orvix_files                   # OrvixSrv/files
  orvix_request_engine          # OrvixSrv/request_engine
  orvix_scriptext               # OrvixSrv/scriptext
  orvix_dotnet                  # OrvixSrv/dotnet
  orvix_shell                   # OrvixSrv/shell
)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIX_THREAD_SAFETY=ON -DORVIX_ANALYSIS_ONLY=ON \
  -DORVIX_BUILD_TESTS=OFF -DORVIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${ORVIX_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"
