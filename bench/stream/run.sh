#!/usr/bin/env bash
# Measures streamed POST /v1/chat/completions ("stream": true, the remote
# route) through the proxy against nginx as a plain reverse proxy with
# proxy_buffering off, and against the same service reached directly. The
# service is bench/stream/sse_bench.cpp (built here into a temporary
# folder): each stream is EVENTS chat-completion chunks INTERVAL_MS apart,
# each carrying the instant the service wrote it.
#
#   [REPEAT=n] bench/stream/run.sh [binary] [streams-for-cpu]
#
# Figures:
#   1. one stream at a time, and 2. 16 streams at once: medians of the time
#      from sending the request to the first and to the last event, and of
#      the relay time of every event (written by the service -> read by the
#      client); what the hop adds over the direct connection;
#   3. CPU time per relayed event at 64 streams at once (time on a
#      processor of every thread of the proxy, or of nginx's master and
#      workers, over the whole run divided by the events relayed; per-stream
#      work included);
#   4. 1000 streams at once: failed streams, peak resident memory (VmHWM;
#      nginx: the sum of its workers) and the relay time of the events;
#   5. a client that reads the head of a stream the service writes as fast
#      as it can and then nothing for STALL seconds: what the proxy's memory
#      grew by in the first second and after it (bounded: nothing more once
#      the transfer is paused), and how much the service got to write.
# The clients, the service and the proxy run on separate cores. Installs
# nginx if missing; builds sse_bench with the system's C++ compiler.
set -euo pipefail

BIN=${1:-build/src/vellgard}
CPU_STREAMS=${2:-2560}
REPEAT=${REPEAT:-1} # rounds of figures 1 to 3 (environment)
EVENTS=20
INTERVAL_MS=10
SINGLE_STREAMS=50
SMALL_CONC=16
SMALL_STREAMS=320
CPU_CONC=64
BIG_CONC=1000
STALL=5
P_UP=18590   # the event-stream service
P_VG=18593   # the proxy
P_VGF=18594  # the proxy, in front of the service's flood streams
P_NGXP=18595 # nginx as a reverse proxy

if [[ ! $CPU_STREAMS =~ ^[1-9][0-9]*$ || ! $REPEAT =~ ^[1-9][0-9]*$ ]]; then
  echo "streams-for-cpu and REPEAT are whole numbers of at least 1" >&2
  exit 1
fi
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# shellcheck source=../chat/common.sh
. "$HERE/../chat/common.sh"
use_binary
need_tools nginx curl
CXX=${CXX:-c++}
bench_setup $((4 * BIG_CONC)) "$BIG_CONC streams"
check_ports $P_UP $P_VG $P_VGF $P_NGXP

SSE=$WORK/sse_bench
"$CXX" -O2 -std=c++20 -pthread "$HERE/sse_bench.cpp" -o "$SSE" || fail "cannot build sse_bench"

# ---- processes

start_service() {
  taskset -c "$UP_CPUS" "$SSE" upstream $P_UP $EVENTS $INTERVAL_MS "$N_UP" &
  UP_PID=$!
  PIDS+=("$UP_PID")
  wait_http "http://127.0.0.1:$P_UP/stats" "$UP_PID" "event-stream service"
}

# start_vellgard PORT UPSTREAM_PATH: prints the pid.
start_vellgard() {
  local port=$1 path=$2 conf=$WORK/vellgard-$1.yaml
  cat > "$conf" << EOF
server:
  bind: "127.0.0.1:$port"
  upstream-url: "http://127.0.0.1:$P_UP$path"
routing:
  fast-local-intents: []
logging:
  level: "warn"
EOF
  NO_COLOR=1 taskset -c "$PROXY_CPUS" "$BIN" -c "$conf" &
  local pid=$!
  PIDS+=("$pid")
  wait_http "http://127.0.0.1:$port/health" "$pid" vellgard
  LAST_PID=$pid
}

start_nginx_proxy() {
  run_nginx proxy "$PROXY_CPUS" "$N_PROXY" "http://127.0.0.1:$P_NGXP/ready" << EOF
http {
  access_log off;
  keepalive_requests 1000000;
  upstream sse {
    server 127.0.0.1:$P_UP;
    keepalive $BIG_CONC;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$P_NGXP backlog=4096;
    location = /ready { return 204; }
    location / {
      proxy_pass http://sse;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
EOF
  NP_PID=$NGX_PID
}

# ---- measurements

# client PORT CONCURRENCY STREAMS [SECONDS] [THREADS]: sets C_* from the
# client's figures.
client() {
  local out
  out=$(taskset -c "$LOAD_CPUS" "$SSE" client "$1" "$2" "$3" $EVENTS "${4:-60}" "${5:-1}")
  for kv in $out; do
    printf -v "C_${kv%%=*}" '%s' "${kv#*=}"
  done
  if ((C_failed)); then echo "  port $1: $C_failed of $C_streams streams failed" >&2; fi
}

flood_bytes() { curl -s --max-time 5 "http://127.0.0.1:$P_UP/stats" | awk '{print $2}'; }

sub_ms() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a - b}'; }

echo "cores: clients $LOAD_CPUS, service $UP_CPUS, proxy $PROXY_CPUS; $REPEAT round(s); open files $NOFILE"

start_service
start_vellgard $P_VG /v1
VG_PID=$LAST_PID
start_nginx_proxy

# A first stream through each: connections made, caches warm.
for port in $P_UP $P_VG $P_NGXP; do
  client $port 4 8
  ((C_ok == 8)) || fail "streams through port $port do not arrive whole"
done

# latency NAME PORT CONCURRENCY STREAMS: samples NAME_first, NAME_last and
# NAME_relay.
latency() {
  client "$2" "$3" "$4"
  sample "${1}_first" "$C_first_p50" && sample "${1}_last" "$C_last_p50" && sample "${1}_relay" "$C_relay_p50"
  sample "${1}_fail" "$C_failed"
}

# cpu NAME PORT PID: samples NAME_cpu (microseconds per relayed event).
cpu() {
  local pids t0 t1
  read -r -a pids <<< "$(process_group "$3")"
  t0=$(cpu_ns "${pids[@]}")
  client "$2" $CPU_CONC "$CPU_STREAMS" 120 2
  t1=$(cpu_ns "${pids[@]}")
  sample "${1}_cpu" "$(awk -v d=$((t1 - t0)) -v n="$C_events" 'BEGIN {printf "%.2f", d / 1000 / n}')"
  sample "${1}_cpufail" "$C_failed"
}

# One round of figures 1 to 3; FIRST (v or n) is measured before the other
# proxy in each figure.
round_of() {
  local first=$1 who
  local order=(v n)
  [[ $first == n ]] && order=(n v)
  latency d1 $P_UP 1 $SINGLE_STREAMS
  for who in "${order[@]}"; do latency "${who}1" "$(port_of "$who")" 1 $SINGLE_STREAMS; done
  latency d16 $P_UP $SMALL_CONC $SMALL_STREAMS
  for who in "${order[@]}"; do latency "${who}16" "$(port_of "$who")" $SMALL_CONC $SMALL_STREAMS; done
  for who in "${order[@]}"; do cpu "$who" "$(port_of "$who")" "$(pid_of "$who")"; done
}
port_of() { if [[ $1 == v ]]; then echo $P_VG; else echo $P_NGXP; fi; }
pid_of() { if [[ $1 == v ]]; then echo "$VG_PID"; else echo "$NP_PID"; fi; }

# The proxy goes first in odd rounds and nginx in even ones, so that neither
# is always measured on processors the other has just left.
for ((round = 1; round <= REPEAT; round++)); do
  echo "figures 1 to 3 (round $round of $REPEAT)"
  if ((round % 2)); then round_of v; else round_of n; fi
done

for c in 1 16; do
  for f in first last relay; do
    d=$(median "d${c}_$f") v=$(median "v${c}_$f") n=$(median "n${c}_$f")
    row "$c: $f ms, $c stream(s)" "$v" "$n"
    row "$c: added over direct ms, $f" "$(sub_ms "$v" "$d")" "$(sub_ms "$n" "$d")"
  done
  note "direct: first $(median "d${c}_first") ms, last $(median "d${c}_last") ms, relay $(median "d${c}_relay") ms; failed streams: proxy $(total "v${c}_fail"), nginx $(total "n${c}_fail")"
  note "by round, proxy / nginx: first $(rounds "v${c}_first") / $(rounds "n${c}_first"); relay $(rounds "v${c}_relay") / $(rounds "n${c}_relay")"
done
row "3: CPU us per relayed event, $CPU_CONC at once" "$(median v_cpu)" "$(median n_cpu)"
note "$CPU_STREAMS streams of $EVENTS events a round; failed streams: proxy $(total v_cpufail), nginx $(total n_cpufail)"
note "by round, proxy / nginx: $(rounds v_cpu) / $(rounds n_cpu)"

# ---- figure 4: 1000 streams at once

echo "figure 4: $BIG_CONC streams at once"
client $P_UP $BIG_CONC $((2 * BIG_CONC)) 60 "$N_LOAD"
big_direct="failed $C_failed of $C_streams, relay p50 $C_relay_p50 ms, p99 $C_relay_p99 ms"
stop_pid "$VG_PID"
start_vellgard $P_VG /v1
VG_PID=$LAST_PID
client $P_VG $BIG_CONC $((2 * BIG_CONC)) 60 "$N_LOAD"
v_bfail=$C_failed v_bstreams=$C_streams v_brelay=$C_relay_p50 v_brelay99=$C_relay_p99
v_bhwm=$(kb_of VmHWM "$VG_PID")
read -r -a np_pids <<< "$(measured_pids "$NP_PID")"
client $P_NGXP $BIG_CONC $((2 * BIG_CONC)) 60 "$N_LOAD"
n_bfail=$C_failed n_bstreams=$C_streams n_brelay=$C_relay_p50 n_brelay99=$C_relay_p99
n_bhwm=$(kb_of VmHWM "${np_pids[@]}")
row "4: failed streams, $BIG_CONC at once" "$v_bfail" "$n_bfail"
row "4: peak RSS kB (VmHWM)" "$v_bhwm" "$n_bhwm"
row "4: relay ms p50" "$v_brelay" "$n_brelay"
row "4: relay ms p99" "$v_brelay99" "$n_brelay99"
note "streams run: proxy $v_bstreams, nginx $n_bstreams; direct: $big_direct; nginx's VmHWM is that of its workers since start"

# ---- figure 5: a client that stops reading

echo "figure 5: a client that stops reading for ${STALL}s"
start_vellgard $P_VGF /flood/v1
VGF_PID=$LAST_PID
# stall PORT PATH PIDS...: sets S_RSS1 (kB grown in the stall's first
# second), S_RSS (kB grown from then until a second before its end) and
# S_BYTES (written by the service meanwhile).
stall() {
  local port=$1 path=$2 b0 r0 r1 pid
  shift 2
  b0=$(flood_bytes)
  r0=$(kb_of VmRSS "$@")
  taskset -c "$LOAD_CPUS" "$SSE" stall "$port" $STALL "$path" &
  pid=$!
  sleep 1
  r1=$(kb_of VmRSS "$@")
  sleep $((STALL - 2))
  S_RSS1=$((r1 - r0))
  S_RSS=$(($(kb_of VmRSS "$@") - r1))
  S_BYTES=$(($(flood_bytes) - b0))
  wait "$pid"
}
stall $P_VGF /v1/chat/completions "$VGF_PID"
v_srss1=$S_RSS1 v_srss=$S_RSS v_sbytes=$S_BYTES
stall $P_NGXP /flood/v1/chat/completions "${np_pids[@]}"
n_srss1=$S_RSS1 n_srss=$S_RSS n_sbytes=$S_BYTES
stop_pid "$VGF_PID"
row "5: RSS growth kB, first second" "$v_srss1" "$n_srss1"
row "5: RSS growth kB, seconds 1 to $((STALL - 1))" "$v_srss" "$n_srss"
row "5: bytes the service wrote meanwhile" "$v_sbytes" "$n_sbytes"
note "a ${STALL}s stall; the client's receive buffer is 16 KB; the proxy's first second includes its first request's own set-up"

stop_pid "$VG_PID"
stop_pid "$NP_PID"
stop_pid "$UP_PID"

print_rows
