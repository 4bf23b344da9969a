#!/usr/bin/env bash
# Runs clang's thread-safety analysis over every source of the helper library, so that a member touched
# without the lock that guards it (GUARDED_BY, REQUIRES: Helper/thread_annotations.h) fails the tests even
# though the main build uses g++, which has no such analysis. Exits non-zero and names the source on the
# first finding.
#
#   fuzz/thread_safety.sh [-I<dir>...]   the include directories of the library; CTest passes those of the
#                                         build, by hand the tree's own folders are taken
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
includes=()
for flag in "$@"; do
  # The system's own folder given as -I would come before the standard library's and break its
  # #include_next; it is searched anyway.
  [ "$flag" = "-I/usr/include" ] || includes+=("$flag")
done
if [ "${#includes[@]}" -eq 0 ]; then
  for dir in sdk/include sdk/src Libraries/Helper/include Libraries/Helper/src \
             Libraries/Helper/ssl_helper/include Libraries/Helper/ssl_helper/src; do
    [ -d "$root/$dir" ] && includes+=(-I"$root/$dir")
  done
fi
# The private headers beside each source are found through the source's own folder.
sources=("$root"/Libraries/Helper/src/*.cpp "$root"/Libraries/Helper/ssl_helper/src/*.cpp)
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "${ORVIX_FUZZ_JOBS:-3}" \
    clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety \
      -I"$root/Libraries/Helper/src" -I"$root/Libraries/Helper/ssl_helper/src" "${includes[@]}"
echo "thread-safety analysis: ${#sources[@]} sources clean"
