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
bad=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || bad+=("$file")
done
if [ "${#bad[@]}" -ne 0 ]; then
  printf 'not formatted: %s\n' "${bad[@]}" >&2
  echo "run: bash scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "${#files[@]} files formatted"
