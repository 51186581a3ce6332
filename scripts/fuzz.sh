#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for SECONDS
# (default 60). Exits non-zero on any crash, leak, time-out or failed check,
# and prints the executions and coverage of every target.
#
#   scripts/fuzz.sh [-j JOBS] [SECONDS] [TARGET...]
#
# JOBS targets run at once (default 1). FUZZ_TIMEOUT (default 30) is the
# wall-clock seconds after which one input counts as hanging: raise it when
# the fuzzers run niced on a busy machine. New corpus entries stay in
# build-fuzz/corpus/; an input that fails is saved in build-fuzz/artifacts/
# and belongs, once fixed, in tests/fuzz/found/TARGET/ where the tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=1
if [[ ${1:-} == -j ]]; then
  jobs=$2
  shift 2
fi
seconds=${1:-60}
shift || true
all_targets=(preprocess config_decode custom key_pair options json_format proxy_header
             client_hello ticket_keys)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

declare -A dictionary=([preprocess]=config [config_decode]=config [custom]=custom
                       [key_pair]=pem [options]=options [json_format]=json_format
                       [proxy_header]=proxy_header [client_hello]=client_hello
                       [ticket_keys]=ticket_keys)
for t in "${targets[@]}"; do
  [[ -n ${dictionary[$t]:-} ]] || { echo "unknown fuzz target: $t" >&2; exit 2; }
done

scripts/setup.sh --fuzz
dir=build-fuzz
compiler=$(command -v clang++-14 || command -v clang++)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" \
  -DCORVEX_TESTS=OFF -DCORVEX_FUZZ=ON -DCORVEX_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$dir" --target fuzz_all -j2

# Certificates and keys, plain and legacy-encrypted, as seeds of the key-pair
# target: made here rather than kept in the repository.
make_key_pair_seeds() {
  local out=$dir/seeds/key_pair work
  [[ -f $out.done ]] && return 0
  mkdir -p "$out"
  work=$(mktemp -d)
  local sep=$'\n@@@@\n' alg cipher name
  for alg in rsa ec; do
    if [[ $alg == rsa ]]; then
      openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/$alg.key" 2>/dev/null
    else
      openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$alg.key" 2>/dev/null
    fi
    openssl req -x509 -new -key "$work/$alg.key" -subj /CN=fuzz -days 1 -out "$work/$alg.crt" 2>/dev/null
    printf '%s%s%s' "$(cat "$work/$alg.crt")" "$sep" "$(cat "$work/$alg.key")" >"$out/$alg-plain"
    for cipher in des des3 aes128 aes192 aes256; do
      name=$alg-$cipher
      local provider=()
      [[ $cipher == des ]] && provider=(-provider legacy -provider default)
      openssl pkey -in "$work/$alg.key" -traditional "-$cipher" -passout pass:fuzz "${provider[@]}" \
        -out "$work/$name.key" 2>/dev/null || continue
      printf '%s%s%s%sfuzz' "$(cat "$work/$alg.crt")" "$sep" "$(cat "$work/$name.key")" "$sep" >"$out/$name"
    done
  done
  # A chain of two certificates in front of the key.
  printf '%s\n%s%s%s' "$(cat "$work/ec.crt")" "$(cat "$work/rsa.crt")" "$sep" \
    "$(cat "$work/ec.key")" >"$out/ec-chain"
  rm -rf "$work"
  touch "$out.done"
}

run_target() {
  local t=$1 seeds=(tests/fuzz/corpus/$1)
  [[ -d tests/fuzz/found/$t ]] && seeds+=(tests/fuzz/found/$t)
  [[ $t == key_pair ]] && seeds+=("$dir/seeds/key_pair")
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t"
  UBSAN_OPTIONS=print_stacktrace=1 "$dir/tests/fuzz/fuzz_$t" \
    -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-30}" -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="tests/fuzz/dict/${dictionary[$t]}.dict" -artifact_prefix="$dir/artifacts/$t/" \
    "$dir/corpus/$t" "${seeds[@]}" >"$dir/logs/$t.log" 2>&1
}

# One line per target from its log: runs, rate, coverage, features, corpus.
summary_line() {
  local t=$1 status=$2 log=$dir/logs/$1.log runs rate cov ft corpus verdict
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d" " -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d" " -f2 || true)
  corpus=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 | cut -d" " -f2 || true)
  verdict=ok
  if ((status != 0)); then
    verdict="FAILED (status $status, see $log)"
  fi
  printf '%-14s %12s %8s %7s %7s %12s  %s\n' "$t" "${runs:--}" "${rate:--}" "${cov:--}" \
    "${ft:--}" "${corpus:--}" "$verdict"
}

[[ " ${targets[*]} " == *" key_pair "* ]] && make_key_pair_seeds
mkdir -p "$dir/logs" "$dir/status"
echo "Fuzzing ${targets[*]} for ${seconds}s each, $jobs at a time"
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  (
    status=0
    run_target "$t" || status=$?
    echo "$status" >"$dir/status/$t"
  ) &
done
wait

failed=0
printf '\n%-14s %12s %8s %7s %7s %12s  %s\n' target executions exec/s cov ft corpus result
for t in "${targets[@]}"; do
  status=$(cat "$dir/status/$t" 2>/dev/null || echo 1)
  ((status == 0)) || failed=1
  summary_line "$t" "$status"
done
if ((failed)); then
  for t in "${targets[@]}"; do
    [[ $(cat "$dir/status/$t") == 0 ]] && continue
    echo
    echo "== $t =="
    grep -m1 -B2 -A40 -E 'ERROR: |check failed|runtime error|==ERROR|deadly signal|timeout' \
      "$dir/logs/$t.log" || tail -40 "$dir/logs/$t.log"
  done
fi
exit "$failed"
