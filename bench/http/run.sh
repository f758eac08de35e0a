#!/usr/bin/env bash
# Compares the proxy's HTTP serving with nginx answering the same /health
# bytes, over HTTP/1.1 (wrk) and HTTP/2 prior knowledge (h2load), and
# measures start-up time and resident memory.
#
#   bench/http/run.sh [binary] [duration-seconds]
#
# binary: the built vellgard (default build/src/vellgard), or the stand-alone
# bench_http_health server (recognised by its name). Builds nothing.
# The servers are pinned to the same cores, the load generators to the
# others: once with all but two cores for the servers, once with one core.
# Last, a short run of each protocol under strace counts system calls per
# request: failed receives (a read that found nothing yet) and timer calls.
# SYSCALLS_ONLY=1 runs only that part.
set -euo pipefail

BIN=${1:-build/src/vellgard}
DURATION=${2:-10}
CONNECTIONS=64
H2_STREAMS=10
BODY='{"service":"vellgard","status":"healthy","version":"0.1.0"}'
P_VG=18480
P_NGX1=18481
P_NGX2=18482

if [[ ! -x $BIN ]]; then
  echo "no executable at $BIN (build it first)" >&2
  exit 1
fi
BIN=$(realpath "$BIN")

need=()
command -v nginx > /dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx)
command -v wrk > /dev/null || need+=(wrk)
command -v h2load > /dev/null || need+=(nghttp2-client)
command -v strace > /dev/null || need+=(strace)
if ((${#need[@]})); then
  echo "installing ${need[*]}" >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" > /dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

CORES=$(nproc)
if ((CORES < 3)); then
  echo "needs at least 3 cores (has $CORES)" >&2
  exit 1
fi

WORK=$(mktemp -d)
PIDS=()
VG_WRAP=(env) # what the proxy runs under (strace for the system-call counts)
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts the proxy (or the health server) pinned to $1; sets VG_PID and
# VG_START_MS (exec until the listening line) and VG_RSS_KB.
start_vellgard() {
  local cpus=$1 out=$WORK/vellgard.out
  rm -f "$out"
  mkfifo "$out"
  # Times are taken with bash built-ins and the output is read from a FIFO,
  # so the measurement forks nothing between exec and the listening line.
  local t0=$EPOCHREALTIME
  if [[ $(basename "$BIN") == bench_http_health* ]]; then
    "${VG_WRAP[@]}" taskset -c "$cpus" "$BIN" "127.0.0.1:$P_VG" > "$out" 2>&1 &
  else
    cat > "$WORK/vellgard.yaml" << EOF
server:
  bind: "127.0.0.1:$P_VG"
logging:
  level: "warn,vellgard::server=info"
EOF
    t0=$EPOCHREALTIME
    NO_COLOR=1 "${VG_WRAP[@]}" taskset -c "$cpus" "$BIN" -c "$WORK/vellgard.yaml" > "$out" 2>&1 &
  fi
  VG_PID=$!
  PIDS+=("$VG_PID")
  exec 3< "$out"
  local line started=0
  while IFS= read -r line <&3; do
    if [[ $line == *"Starting VELLGARD proxy server on"* ]]; then
      started=1
      break
    fi
  done
  local t1=$EPOCHREALTIME
  if ((!started)); then
    echo "vellgard did not start" >&2
    exit 1
  fi
  VG_START_MS=$(((10#${t1/./} - 10#${t0/./}) / 1000))
  # The listening line comes just before bind: wait for the port.
  until curl -s -o /dev/null "http://127.0.0.1:$P_VG/health"; do sleep 0.005; done
  VG_RSS_KB=$(awk '/VmRSS/ {print $2}' "/proc/$VG_PID/status")
}

start_nginx() {
  local cpus=$1 workers=$2
  cat > "$WORK/nginx.conf" << EOF
worker_processes $workers;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$P_NGX1;
    listen 127.0.0.1:$P_NGX2 http2;
    location / {
      default_type application/json;
      return 200 '$BODY';
    }
  }
}
EOF
  taskset -c "$cpus" "$NGINX" -c "$WORK/nginx.conf" -p "$WORK" > /dev/null 2>&1 &
  NGX_PID=$!
  PIDS+=("$NGX_PID")
  until curl -s -o /dev/null "http://127.0.0.1:$P_NGX1/health"; do sleep 0.005; done
}

stop_pid() {
  kill "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}

# wrk: prints "<requests/s> <p99 ms>".
run_wrk() {
  local cpus=$1 port=$2 out
  out=$(taskset -c "$cpus" wrk -t2 -c$CONNECTIONS -d"${DURATION}s" --latency "http://127.0.0.1:$port/health")
  local rps p99
  rps=$(awk '/Requests\/sec:/ {print $2}' <<< "$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<< "$out")
  echo "$rps $p99"
}

# h2load: prints "<requests/s> <p99 ms>" (p99 from the per-request log).
run_h2load() {
  local cpus=$1 port=$2 rps=$3 out
  # Enough requests for about DURATION seconds at the HTTP/1.1 rate.
  local n
  n=$(awk -v r="$rps" -v d="$DURATION" 'BEGIN {n = int(r * d); if (n < 100000) n = 100000; print n}')
  out=$(taskset -c "$cpus" h2load -t2 -c$CONNECTIONS -m$H2_STREAMS -n"$n" --log-file="$WORK/h2.log" \
    "http://127.0.0.1:$port/health")
  if ! grep -q "succeeded, 0 failed" <<< "$out"; then
    grep -E "requests:" <<< "$out" >&2
  fi
  local r p99
  r=$(awk '/^finished in/ {print $4}' <<< "$out")
  p99=$(sort -n -k3 "$WORK/h2.log" | awk '{v[NR]=$3} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2f", v[i]/1000}')
  echo "$r $p99"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }

bench_round() {
  local title=$1 server_cpus=$2 load_cpus=$3 workers=$4
  echo "== $title: servers on cores $server_cpus, load on cores $load_cpus"
  start_vellgard "$server_cpus"
  echo "vellgard start-up: ${VG_START_MS} ms to the listening line, VmRSS ${VG_RSS_KB} kB"
  read -r vg1 vg1p < <(run_wrk "$load_cpus" $P_VG)
  read -r vg2 vg2p < <(run_h2load "$load_cpus" $P_VG "$vg1")
  local rss_after
  rss_after=$(awk '/VmRSS/ {print $2}' "/proc/$VG_PID/status")
  stop_pid "$VG_PID"

  start_nginx "$server_cpus" "$workers"
  read -r ng1 ng1p < <(run_wrk "$load_cpus" $P_NGX1)
  read -r ng2 ng2p < <(run_h2load "$load_cpus" $P_NGX2 "$ng1")
  stop_pid "$NGX_PID"

  printf "%-10s %14s %10s %14s %10s %8s\n" protocol "vellgard req/s" "p99 ms" "nginx req/s" "p99 ms" ratio
  printf "%-10s %14s %10s %14s %10s %8s\n" "HTTP/1.1" "$vg1" "$vg1p" "$ng1" "$ng1p" "$(ratio "$vg1" "$ng1")"
  printf "%-10s %14s %10s %14s %10s %8s\n" "HTTP/2" "$vg2" "$vg2p" "$ng2" "$ng2p" "$(ratio "$vg2" "$ng2")"
  echo "vellgard VmRSS after load: ${rss_after} kB"
}

# Per request, from `strace -c -f`: failed recv calls (recvfrom and recvmsg
# that returned an error, in practice EAGAIN) and timer system calls
# (timerfd_settime and the like). Tracing makes the server slow, so the runs
# are short and their rates mean nothing; counts do not depend on speed the
# way times do. The few /health probes of the start-up count as requests too.
syscall_round() {
  local server_cpus=$1 load_cpus=$2 proto summary requests
  echo "== system calls per request (strace -c -f, short runs; 1 server core)"
  printf "%-10s %10s %14s %14s\n" protocol requests "failed recv" "timer calls"
  for proto in HTTP/1.1 HTTP/2; do
    summary=$WORK/strace.txt
    VG_WRAP=(strace -f -c -o "$summary")
    start_vellgard "$server_cpus"
    VG_WRAP=(env)
    if [[ $proto == HTTP/1.1 ]]; then
      requests=$(taskset -c "$load_cpus" wrk -t2 -c$CONNECTIONS -d2s "http://127.0.0.1:$P_VG/health" |
        awk '/requests in/ {print $1}')
    else
      requests=20000
      taskset -c "$load_cpus" h2load -t2 -c$CONNECTIONS -m$H2_STREAMS -n$requests \
        "http://127.0.0.1:$P_VG/health" > /dev/null
    fi
    # strace writes its summary once the traced process has ended.
    kill "$(pgrep -P "$VG_PID" | head -1)" 2> /dev/null || true
    wait "$VG_PID" 2> /dev/null || true
    awk -v n="$requests" -v p="$proto" '
      $NF == "recvfrom" || $NF == "recvmsg" { if (NF == 6) failed += $5 }
      $NF ~ /^(timerfd_settime|timer_settime|setitimer|timerfd_create)$/ { timers += $4 }
      END { printf "%-10s %10d %14.3f %14.4f\n", p, n, failed / n, timers / n }' "$summary"
  done
}

last=$((CORES - 1))
if [[ ${SYSCALLS_ONLY:-0} != 1 ]]; then
  bench_round "all-but-two cores" "0-$((CORES - 3))" "$((CORES - 2))-$last" $((CORES - 2))
  bench_round "one-core figures" "0" "$((CORES - 2))-$last" 1
fi
syscall_round "0" "$((CORES - 2))-$last"
