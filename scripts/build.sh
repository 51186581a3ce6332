#!/usr/bin/env bash
# Configures and builds into build/ (or build-sanitize/ with --sanitize, for
# AddressSanitizer and UndefinedBehaviorSanitizer; build-tsan/ with --tsan,
# for ThreadSanitizer). Warnings are errors here, as in CI. Further arguments
# go to cmake --build, for example --target corvex to build the program alone.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_WARNINGS_AS_ERRORS=ON)
case ${1:-} in
  --sanitize)
    shift
    dir=build-sanitize
    flags=(-DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON -DCORVEX_WARNINGS_AS_ERRORS=ON)
    ;;
  --tsan)
    shift
    dir=build-tsan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_TSAN=ON -DCORVEX_WARNINGS_AS_ERRORS=ON)
    ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" "$@"
