#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with CTest.
# --sanitize builds and runs them with AddressSanitizer and UndefinedBehaviorSanitizer;
# --tsan with ThreadSanitizer, failing on any race report, also one from a
# corvex process that a test started. Without an option it first checks that
# every source is formatted (scripts/format.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
[[ -n ${1:-} ]] || scripts/format.sh --check
scripts/build.sh "$@"
dir=build
case ${1:-} in
  --sanitize) dir=build-sanitize ;;
  --tsan) dir=build-tsan ;;
esac
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [[ ${1:-} != --tsan ]]; then
  exec ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600
fi

# Every process writes its reports to a file of its own under reports/, so a
# race in a child process is seen even when its test only checks the bytes.
reports=$PWD/$dir/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 log_path=$reports/report"
status=0
ctest --test-dir "$dir" --output-on-failure -j2 --timeout 900 || status=$?
if compgen -G "$reports/report*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat "$reports"/report*
  status=1
fi
exit "$status"
