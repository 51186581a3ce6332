#!/usr/bin/env bash
# Formats every C++ source of the project with clang-format (the project's
# .clang-format). --check changes nothing and fails, listing the files, when
# any file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [[ ${1:-} != --check ]]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
drift=()
for f in "${files[@]}"; do
  clang-format --style=file "$f" | cmp -s - "$f" || drift+=("$f")
done
if ((${#drift[@]})); then
  echo "Not formatted (scripts/format.sh fixes them):"
  printf '  %s\n' "${drift[@]}"
  exit 1
fi
