#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer in build/tsan and runs them through CTest; any race or lock-order
# inversion it reports fails the test that hit it. Run by hand before work that touches threads is done
# (CI runs scripts/test.sh, which cannot host this sanitizer beside AddressSanitizer).
#   bash scripts/tsan.sh [CTEST ARGUMENTS...]    e.g. -R websrv_tests to run one program's shards
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="$root/build/tsan"
# At most four jobs: the machine is shared while this runs.
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIX_SANITIZE_THREAD=ON -DORVIX_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$build" -j "$jobs"

# Races in the product that are known and left to their own work; each entry in the file says which.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

# Tests that do not run under this sanitizer: clang-format over the sources runs no code of ours (the fuzz
# targets and clang's thread-safety analysis are a clang tree of their own, which scripts/test.sh runs).
skips=(
  '^source_format$'
  # Checks the server's resident memory after a burst, which the sanitizer's shadow memory multiplies.
  '^shell_e2e_memory$'
  # Clicks the tray's icon, which the system's GTK draws uninstrumented in the sanitized tray process; its menu
  # did not map within the case's two minutes there (it maps within seconds in the test tree).
  '^shell_e2e_tray_icon$'
)
exclude="$(IFS='|'; echo "${skips[*]}")"
# Cases of the GoogleTest programs that do not run under it. CTest knows only a program's shards, among which
# GoogleTest spreads the cases, so these are left out through GoogleTest's own filter:
cases=(
  # Measures the process's resident memory, which the sanitizer's shadow memory multiplies.
  'HostFactsTest.memory_usage_grows_by_what_the_process_touches_in_mib'
  # Holds a thousand connections through two ping cycles within two minutes, which the server and its client
  # take far longer for under the sanitizer.
  'WebSocketSession.a_thousand_connections_are_held_through_two_ping_cycles_and_all_end'
  # Compiles the longest reference chain allowed on a thread with a 1 MiB stack, which the sanitizer's larger
  # frames overflow.
  'SchemaCompiler.reference_chains_compile_up_to_the_bound_and_fail_cleanly_beyond'
  # Starts a real server six times in a row, which under the sanitizer takes longer than the case's ceiling.
  'ServiceManagerTest.real_a_server_that_cannot_listen_is_started_six_times_then_disabled'
)
GTEST_FILTER="-$(IFS=':'; echo "${cases[*]}")"
export GTEST_FILTER
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -E "$exclude" "$@"
