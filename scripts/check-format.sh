#!/usr/bin/env bash
# Fails, naming the files, when a C++ source of the tree is not laid out as .clang-format says.
# Run `bash scripts/check-format.sh --fix` to format them in place.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mapfile -t files < <(find sdk Libraries OrvixSrv bench fuzz extensions -type f \( -name '*.cpp' -o -name '*.h' \) \
  2>/dev/null | sort)
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
command -v clang-format >/dev/null || { echo "clang-format is missing" >&2; exit 1; }
# One clang-format run per batch of files, a few batches at a time: a process per file took minutes on a
# busy machine. Every file it finds unformatted is named in its warnings.
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run --Werror 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ "${#bad[@]}" -ne 0 ]; then
  printf 'not formatted: %s\n' "${bad[@]}" >&2
  echo "run: bash scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "${#files[@]} files formatted"
