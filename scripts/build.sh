#!/usr/bin/env bash
# Configures and builds into build/ (or build-sanitize/ with --sanitize).
# Warnings are errors here, as in CI. Further arguments go to cmake --build,
# for example --target corvex to build the program alone.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_WARNINGS_AS_ERRORS=ON)
if [[ ${1:-} == --sanitize ]]; then
  shift
  dir=build-sanitize
  flags=(-DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON -DCORVEX_WARNINGS_AS_ERRORS=ON)
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" "$@"
