#!/usr/bin/env bash
# The fleet run: three corvex instances on their own loopback addresses behind
# HAProxy (mode tcp, send-proxy-v2, health checks on /healthz), plain echo
# backends, a TLS load client that checks every byte, and Prometheus scraping
# the instances. Prints what Prometheus tells an operator, then one table:
# session resumption across instances, a rolling restart, an upgrade in
# place, a tunnel-list reload, all under load, and the new-connection rate.
# Features this build lacks are detected by trying them and reported as such.
# Loopback only; every process it starts is ended by its id; bounded in time
# (about a minute, more with the rows a build adds). Not part of CI.
# `--corvex PATH` runs another corvex binary than the one built here; `--keep`
# keeps the run's directory (configurations, logs of corvex and HAProxy).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
corvex=""
keep=no
while (($#)); do
  case $1 in
    --corvex)
      [[ -n ${2:-} ]] || { echo "--corvex needs a path" >&2; exit 2; }
      corvex=$(realpath "$2")
      shift 2
      ;;
    --keep)
      keep=yes
      shift
      ;;
    *)
      echo "usage: scripts/fleet.sh [--corvex PATH] [--keep]" >&2
      exit 2
      ;;
  esac
done

scripts/setup.sh jq >/dev/null
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEX_BENCH=ON \
  -DCORVEX_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" --target corvex bench_fleet -j2 >/dev/null
corvex=${corvex:-$root/$build/src/corvex}
load=$root/$build/bench/bench_fleet

balancer=127.0.0.10
stats=$balancer:8404
prometheus_address=127.0.0.14:9090
probe_address=127.0.0.15
tls_port=8443
metrics_port=9464
drain_timeout=10
instances=(1 2 3)
address_of() { echo "127.0.0.1$1"; }

# The fleet shares two CPUs, the load client gets others when there are any.
cpus=$(nproc)
fleet_cpus=0-1
load_cpus=2-3
((cpus >= 4)) || { fleet_cpus=0-$((cpus - 1)); load_cpus=$fleet_cpus; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvex-fleet.XXXXXX")
declare -A pid_of=()

# Ends one process by its id: TERM, then KILL after 5 seconds.
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  for name in "${!pid_of[@]}"; do stop_pid "${pid_of[$name]}"; done
  if [[ $keep == yes ]]; then
    echo "Kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls "$@" every 0.1 s for at most $1 seconds; fails when it never succeeds.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
note() { printf '  %s\n' "$*"; }

gone() { ! kill -0 "$1" 2>/dev/null; }
# Sets `status` to a process's exit status, waiting at most $2 seconds for it
# to end ("still running" when it does not; "unknown" for the copy an upgrade
# started, which is no child of this shell).
await_exit() {
  local pid=$1 seconds=$2
  status="still running"
  wait_for "$seconds" gone "$pid" || return 0
  status=0
  wait "$pid" 2>/dev/null || status=$?
  [[ $status != 127 ]] || status=unknown
}

echo "== Setting up in $work (fleet on CPUs $fleet_cpus, load client on $load_cpus;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg))"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/server.key" -out "$work/server.crt" \
  2>/dev/null
# 80 bytes: a key's name, its HMAC secret and its AES key.
openssl rand 80 | base64 -w0 >"$work/ticket.keys"
echo >>"$work/ticket.keys"

"$load" echo >"$work/echo.port" &
pid_of[echo]=$!
wait_for 5 test -s "$work/echo.port" || { echo "the echo backend did not start" >&2; exit 1; }
echo_port=$(cat "$work/echo.port")

# An instance's configuration; extra listen keys and extra tunnels as arguments.
write_config() {
  local i=$1 extra_listen=${2:-} extra_tunnels=${3:-} address
  address=$(address_of "$i")
  mkdir -p "$work/c$i"
  cat >"$work/c$i/corvex.json" <<EOF
{
    "drain-timeout": $drain_timeout,
    "log": "corvex.log",
    "metrics": "$address:$metrics_port",
    "tunnels": [
        {
            "listen": {"address": "$address", "port": $tls_port,
                       "certs": [{"cert": "$work/server.crt", "key": "$work/server.key"}],
                       "accept-proxy": true, "proxy-from": ["127.0.0.0/8"],
                       "handshake-timeout": 10$extra_listen},
            "connect": {"address": "127.0.0.1", "port": $echo_port}
        }$extra_tunnels
    ]
}
EOF
}

healthy() { curl -fsS --max-time 1 "http://$(address_of "$1"):$metrics_port/healthz" >/dev/null 2>&1; }

start_instance() {
  local i=$1
  taskset -c "$fleet_cpus" "$corvex" --foreground --mono --config "$work/c$i/corvex.json" \
    >>"$work/c$i/console.log" 2>&1 &
  pid_of[c$i]=$!
  wait_for 10 healthy "$i" || { echo "instance $i did not start:" >&2; cat "$work/c$i/console.log" >&2; exit 1; }
}

# The state HAProxy's health check gives server c$1: UP, DOWN, ...
server_state() {
  curl -fsS --max-time 1 "http://$stats/stats;csv" 2>/dev/null |
    awk -F, -v s="c$1" '$1 == "corvex" && $2 == s { print $18 }'
}
# The last health check of server c$1, as HAProxy describes it.
server_check() {
  curl -fsS --max-time 1 "http://$stats/stats;csv" 2>/dev/null |
    awk -F, -v s="c$1" '$1 == "corvex" && $2 == s { print $18, $37, $38, $65 }'
}
# The balancer's count of connects it retried (wretr) or sent to another
# server (wredis), summed over the servers: a listener that closed before the
# health check took its instance out costs a retry, not a client.
balancer_retries() {
  curl -fsS --max-time 1 "http://$stats/stats;csv" 2>/dev/null |
    awk -F, '$1 == "corvex" && $2 == "BACKEND" { print $16 + $17 }'
}
server_is() { [[ $(server_state "$1") == "$2"* ]]; }

for i in "${instances[@]}"; do write_config "$i"; done
servers=""
for i in "${instances[@]}"; do
  servers+="    server c$i $(address_of "$i"):$tls_port send-proxy-v2 check port $metrics_port"$'\n'
done
cat >"$work/haproxy.cfg" <<EOF
global
    maxconn 4000
    nbthread 2
defaults
    mode tcp
    log stdout format raw local0 info
    option tcplog
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout check 1s
    retries 3
    option redispatch 1
frontend fleet
    bind $balancer:$tls_port
    default_backend corvex
frontend stats
    mode http
    bind $stats
    stats enable
    stats uri /stats
backend corvex
    balance random
    option httpchk
    http-check send meth GET uri /healthz
    http-check expect status 200
    default-server inter 300ms fastinter 100ms downinter 300ms fall 1 rise 2
$servers
EOF
haproxy -c -q -f "$work/haproxy.cfg"

for i in "${instances[@]}"; do start_instance "$i"; done
taskset -c "$fleet_cpus" haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pid_of[haproxy]=$!
for i in "${instances[@]}"; do
  wait_for 10 server_is "$i" UP || {
    echo "HAProxy does not see c$i up: $(server_check "$i")" >&2
    cat "$work/haproxy.log" >&2
    exit 1
  }
done

targets=""
for i in "${instances[@]}"; do targets+="'$(address_of "$i"):$metrics_port', "; done
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 500ms
  evaluation_interval: 1s
rule_files:
  - $root/dist/prometheus/corvex-rules.yml
scrape_configs:
  - job_name: corvex
    static_configs:
      - targets: [${targets%, }]
EOF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="$prometheus_address" --log.level=warn >"$work/prometheus.log" 2>&1 &
pid_of[prometheus]=$!
wait_for 20 curl -fsS --max-time 1 "http://$prometheus_address/-/ready" >/dev/null 2>&1 ||
  { echo "Prometheus did not start" >&2; cat "$work/prometheus.log" >&2; exit 1; }

# One PromQL query; prints "instance value" lines, or the label $2 instead of instance.
query() {
  curl -fsS --max-time 5 "http://$prometheus_address/api/v1/query" --data-urlencode "query=$1" |
    jq -r --arg by "${2:-instance}" '.data.result[] | "\(.metric[$by] // "-") \(.value[1])"'
}

# The load client through the balancer, in the background; its figures land in $1.
start_load() {
  local out=$1
  shift
  retries_before=$(balancer_retries)
  taskset -c "$load_cpus" "$load" load --target "$balancer:$tls_port" --ca "$work/server.crt" "$@" \
    >"$out" 2>"$out.err" &
  pid_of[load]=$!
}
finish_load() {
  kill -TERM "${pid_of[load]}" 2>/dev/null || true
  await_exit "${pid_of[load]}" 30
  unset 'pid_of[load]'
}
figure() { tr ' ' '\n' <"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }

# Steady load for the phases that change instances under it: connections of
# ten 4 KiB round trips 250 ms apart, so that every drain has relays to finish
# and lasts long enough for a scrape to see it.
steady=(--concurrency 64 --exchanges 10 --size 4096 --pause-ms 250 --seconds 600)
disruption_result() {
  local out=$1
  [[ -s $out ]] || { echo "load client failed: $(cat "$out.err")"; return; }
  echo "  load client: $(cat "$out")" >&2
  printf '%s refused or reset of %s connections, %s bytes lost of %s (balancer retried %s connects)' \
    "$(figure "$out" failed)" "$(figure "$out" started)" "$(figure "$out" bytes_lost)" \
    "$(figure "$out" bytes_sent)" $(($(balancer_retries) - retries_before))
}

# ---- What this build can do: each feature tried on a probe instance.
echo "== Probing the build"
mkdir -p "$work/probe"
probe_config() {
  cat >"$work/probe/corvex.json" <<EOF
{"metrics": "$probe_address:$metrics_port", "tunnels": [
  {"listen": {"address": "$probe_address", "port": $tls_port},
   "connect": {"address": "127.0.0.1", "port": $echo_port}}$1]}
EOF
}
cat >"$work/probe/keys.json" <<EOF
{"tunnels": [{"listen": {"address": "$probe_address", "port": $tls_port,
  "certs": [{"cert": "$work/server.crt", "key": "$work/server.key"}],
  "ticket-keys": "$work/ticket.keys"},
  "connect": {"address": "127.0.0.1", "port": $echo_port}}]}
EOF
has_ticket_keys=no
"$corvex" --showcfg --mono --config "$work/probe/keys.json" 2>&1 | grep -q '"ticket-keys"' &&
  has_ticket_keys=yes

probe_listening() {
  curl -fsS --max-time 1 "http://$probe_address:$metrics_port/metrics" 2>/dev/null |
    grep -c '^corvex_tunnel_listening{.*} 1$' || true
}
# The pid of the process that listens on $1:$2, if any.
listener_pid() {
  ss -Hltnp "src $1:$2" 2>/dev/null | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2
}
# Another process than $3 listens on $1:$2.
new_listener() {
  local pid
  pid=$(listener_pid "$1" "$2")
  [[ -n $pid && $pid != "$3" ]]
}
probe_has() { [[ $(probe_listening) == "$1" ]]; }
probe_config ""
"$corvex" --foreground --mono --config "$work/probe/corvex.json" >"$work/probe/console.log" 2>&1 &
pid_of[probe]=$!
wait_for 10 probe_has 1 || { echo "probe did not start" >&2; exit 1; }

has_reload=no
probe_config ", {\"listen\": {\"address\": \"$probe_address\", \"port\": $((tls_port + 1))},
   \"connect\": {\"address\": \"127.0.0.1\", \"port\": $echo_port}}"
kill -HUP "${pid_of[probe]}"
wait_for 3 probe_has 2 && has_reload=yes

# A build without the upgrade dies of SIGUSR2; the shell's note of that is
# not wanted here, the row says it.
has_upgrade=no
{
  old_probe=${pid_of[probe]}
  kill -USR2 "$old_probe"
  if wait_for 5 new_listener "$probe_address" "$tls_port" "$old_probe"; then
    has_upgrade=yes
    pid_of[probe_new]=$(listener_pid "$probe_address" "$tls_port")
  fi
  stop_pid "$old_probe"
  unset 'pid_of[probe]'
  if [[ -n ${pid_of[probe_new]:-} ]]; then
    stop_pid "${pid_of[probe_new]}"
    unset 'pid_of[probe_new]'
  fi
} 2>/dev/null
note "ticket-keys: $has_ticket_keys, tunnel-list reload on SIGHUP: $has_reload, upgrade on SIGUSR2: $has_upgrade"
not_available="not available in this build"

# ---- Resumption without shared keys: each instance has its own ticket keys.
echo "== Resumption without shared ticket keys"
"$load" load --target "$balancer:$tls_port" --ca "$work/server.crt" --resume --concurrency 4 \
  --connections 600 --size 64 --seconds 60 >"$work/resume-own.txt"
resumption_result() {
  local out=$1 attempted resumed
  attempted=$(figure "$out" resume_attempted)
  resumed=$(figure "$out" resumed)
  awk -v r="$resumed" -v a="$attempted" -v f="$(figure "$out" failed)" \
    'BEGIN { printf "%d of %d resumed (%.1f %%), %d connections failed", r, a, a ? 100 * r / a : 0, f }'
}
resume_own=$(resumption_result "$work/resume-own.txt")
note "$resume_own"

# ---- The new-connection rate: full handshakes, one 64-byte round trip each,
# from two clients, so that one client's CPU does not set the pace.
echo "== New-connection rate through the balancer (10 s)"
for k in 1 2; do
  taskset -c "$load_cpus" "$load" load --target "$balancer:$tls_port" --ca "$work/server.crt" \
    --concurrency 24 --size 64 --seconds 10 >"$work/rate$k.txt" &
  pid_of[rate$k]=$!
done
for k in 1 2; do
  await_exit "${pid_of[rate$k]}" 30
  unset "pid_of[rate$k]"
done
rate_result=$(cat "$work/rate1.txt" "$work/rate2.txt" | tr ' ' '\n' | awk -F= -v c="$fleet_cpus" '
  $1 == "rate" { r += $2 } $1 == "failed" { f += $2 } $1 == "cpu" { u += $2 }
  END { printf "%.0f connections/s (TLS 1.3 full handshakes, 64-byte echo, fleet on CPUs %s), %d failed, load clients at %.0f %% of a CPU", r, c, f, 100 * u }')
note "$rate_result"

listening_tunnels_are() {
  [[ $(curl -fsS --max-time 1 "http://$(address_of "$1"):$metrics_port/metrics" 2>/dev/null |
    grep -c '^corvex_tunnel_listening{.*} 1$') == "$2" ]]
}
draining_seen() { [[ -n $(query "corvex_draining == 1") ]]; }

# ---- Rolling restart under load.
echo "== Rolling restart under load (SIGTERM, drain-timeout $drain_timeout s, fresh start)"
start_load "$work/rolling.txt" "${steady[@]}"
sleep 3
echo "  Prometheus: live connections per instance under load (corvex_connections_active):"
query 'sum by (instance) (corvex_connections_active)' | sort | sed 's/^/    /'
for i in "${instances[@]}"; do
  started=$SECONDS
  old=${pid_of[c$i]}
  kill -TERM "$old"
  wait_for 5 server_is "$i" DOWN && out_note="taken out by its health check" ||
    out_note="NOT taken out by its health check within 5 s"
  draining=$(wait_for 3 draining_seen && query "corvex_draining == 1" | cut -d' ' -f1 |
    paste -sd, - || echo "none seen")
  await_exit "$old" $((drain_timeout + 5))
  start_instance "$i"
  wait_for 10 server_is "$i" UP || echo "  HAProxy does not see c$i up again" >&2
  note "c$i: $out_note; Prometheus: draining = $draining; exit status $status; back in rotation after $((SECONDS - started)) s"
  sleep 1
done
sleep 2
finish_load
rolling_result=$(disruption_result "$work/rolling.txt")
note "$rolling_result"

# ---- Upgrade in place under load.
upgrade_result=$not_available
if [[ $has_upgrade == yes ]]; then
  echo "== Upgrade in place under load (SIGUSR2)"
  start_load "$work/upgrade.txt" "${steady[@]}"
  sleep 2
  for i in "${instances[@]}"; do
    old=${pid_of[c$i]}
    kill -USR2 "$old"
    wait_for 10 new_listener "$(address_of "$i")" "$tls_port" "$old" ||
      echo "  c$i: no new process took the listener" >&2
    new=$(listener_pid "$(address_of "$i")" "$tls_port")
    await_exit "$old" $((drain_timeout + 5))
    [[ -n $new && $new != "$old" ]] && pid_of[c$i]=$new
    note "c$i: pid $old -> ${new:-none}, old one's exit status $status"
    sleep 1
  done
  sleep 2
  finish_load
  upgrade_result=$(disruption_result "$work/upgrade.txt")
  note "$upgrade_result"
fi

# ---- Tunnel-list reload under load: a tunnel added, the live one's settings changed.
reload_result=$not_available
if [[ $has_reload == yes ]]; then
  echo "== Tunnel-list reload under load (SIGHUP)"
  start_load "$work/reload.txt" "${steady[@]}"
  sleep 2
  for i in "${instances[@]}"; do
    write_config "$i" ', "max-connections": 5000' ", {\"listen\": {\"address\": \"$(address_of "$i")\",
      \"port\": $((tls_port + 1))}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": $echo_port}}"
    kill -HUP "${pid_of[c$i]}"
    wait_for 5 listening_tunnels_are "$i" 2 && note "c$i: reloaded, 2 tunnels listening" ||
      note "c$i: the added tunnel did not open"
    sleep 1
  done
  sleep 2
  finish_load
  reload_result=$(disruption_result "$work/reload.txt")
  note "$reload_result"
  for i in "${instances[@]}"; do write_config "$i"; done
fi

# ---- Resumption with a shared key file: every instance restarted with it.
shared_result=$not_available
if [[ $has_ticket_keys == yes ]]; then
  echo "== Resumption with a shared ticket-keys file"
  for i in "${instances[@]}"; do
    write_config "$i" ", \"ticket-keys\": \"$work/ticket.keys\""
    kill -TERM "${pid_of[c$i]}"
    await_exit "${pid_of[c$i]}" $((drain_timeout + 5))
    start_instance "$i"
    wait_for 10 server_is "$i" UP || true
  done
  "$load" load --target "$balancer:$tls_port" --ca "$work/server.crt" --resume --concurrency 4 \
    --connections 600 --size 64 --seconds 60 >"$work/resume-shared.txt"
  shared_result=$(resumption_result "$work/resume-shared.txt")
  note "$shared_result"
fi

# ---- What an operator asks Prometheus.
sleep 2
echo
echo "== Prometheus: connections per instance over the run (sum of increase(corvex_connections_total[10m]))"
query 'round(sum by (instance) (increase(corvex_connections_total[10m])))' | sort | sed 's/^/  /'
echo "== Prometheus: connections that did not end as relays, per instance and result"
curl -fsS --max-time 5 "http://$prometheus_address/api/v1/query" --data-urlencode \
  'query=round(sum by (instance, result) (increase(corvex_connections_total{result!="closed"}[10m]))) > 0' |
  jq -r '.data.result[] | "  \(.metric.instance) \(.metric.result) \(.value[1])"' | sort
echo "  (only results above 0 are listed)"
echo "== Prometheus: share of client handshakes that resumed a session, per instance, over the run"
resumed_share=$(query 'round(100 * sum by (instance) (increase(corvex_tls_handshakes_total{session="resumed"}[10m]))
  / sum by (instance) (increase(corvex_tls_handshakes_total[10m])))' | sort | sed 's/$/ %/; s/^/  /')
echo "${resumed_share:-  none: this build does not count them}"
echo "== Prometheus: TLS handshake failures per instance and reason over the run"
curl -fsS --max-time 5 "http://$prometheus_address/api/v1/query" --data-urlencode \
  'query=round(sum by (instance, reason) (increase(corvex_tls_handshake_failures_total[10m]))) > 0' |
  jq -r '.data.result[] | "  \(.metric.instance) \(.metric.reason) \(.value[1])"' | sort
echo "  (only reasons above 0 are listed)"
echo "== Prometheus: instances that drained during the run (max_over_time(corvex_draining[10m]))"
query 'max_over_time(corvex_draining[10m])' | sort | sed 's/^/  /'
echo "== Prometheus: draining now (corvex_draining == 1)"
now=$(query 'corvex_draining == 1')
echo "  ${now:-none}"
echo "== Prometheus: alerts firing now"
alerts=$(query 'ALERTS{alertstate="firing"}' alertname)
echo "  ${alerts:-none}"

echo
echo "== The fleet run"
printf '| %-66s | %s |\n' "Row" "Result"
printf '|%s|%s|\n' "$(printf -- '-%.0s' $(seq 68))" "$(printf -- '-%.0s' $(seq 60))"
row() { printf '| %-66s | %s |\n' "$1" "$2"; }
row "Resumption across instances, shared ticket-keys (target >= 95 %)" "$shared_result"
row "Resumption across instances, each its own keys (about 1 in 3)" "$resume_own"
row "Rolling restart under load (target 0 and 0)" "$rolling_result"
row "Upgrade in place, SIGUSR2, under load (target 0 and 0)" "$upgrade_result"
row "Tunnel-list reload, SIGHUP, under load (target 0 and 0)" "$reload_result"
row "New-connection rate through the balancer" "$rate_result"
