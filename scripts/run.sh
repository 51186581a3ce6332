#!/usr/bin/env bash
# Installs what is missing, builds the program alone (not the tests), and runs
# corvex in the foreground on the shipped example configuration (Ctrl-C ends it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --target corvex
exec build/src/corvex --foreground --config examples/corvex.json "$@"
