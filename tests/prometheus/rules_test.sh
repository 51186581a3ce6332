#!/usr/bin/env bash
# Checks the shipped Prometheus alert rules and runs their unit tests with
# promtool; skipped (status 77) where promtool is not installed.
# Argument: the folder that holds corvex-rules.yml and its test file.
set -euo pipefail
dir=$1
if ! command -v promtool >/dev/null; then
  echo "promtool not found (Debian package prometheus): rules not checked"
  exit 77
fi
promtool check rules "$dir/corvex-rules.yml"
promtool test rules "$dir/corvex-rules_test.yml"
