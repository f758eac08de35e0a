#!/usr/bin/env bash
# Measures POST /v1/chat/completions through the proxy against nginx as a
# plain reverse proxy in front of the same fake upstream, on three paths:
#   bypass      header x-vellgard-bypass: true, sent to server.upstream-url;
#   fast-local  no header, user text with "run " (a shell intent), sent to
#               llm.endpoint;
#   routed      the same request to a second proxy without fast-local
#               intents: one classification request to the local model
#               (answered ARCHITECTURE, 0.9), the pipeline, then the
#               conversation to the remote service.
# The fast upstream is nginx answering a fixed completion (one port for the
# remote service, one for the local model, one for the classifier, so the
# answers show where each request went); the slow one is
# bench/chat/slow_upstream.py, answering after SLOW_DELAY seconds.
#
#   [REPEAT=n] bench/chat/run.sh [binary] [duration-seconds]
#
# Figures:
#   1. one connection, sequential: p50 latency, and what the hop adds over
#      the same requests sent straight to the upstream; for the routed path
#      beside a bound: what bypass adds, plus one direct round trip to the
#      classifier port, plus 50 us;
#   2. 64 connections: requests/s, and CPU time per request (user + system
#      from /proc/PID/stat, before and after; nginx: its workers); for the
#      routed path beside 2.5 times the CPU time of a bypass request;
#   3. 1000 connections held by the slow upstream: failed requests (non-2xx
#      plus socket errors) and peak resident memory (VmHWM; nginx: the sum of
#      its workers).
# The load generator, the upstream and the proxy run on separate cores.
# Installs nginx, wrk and python3 if missing. Builds nothing.
set -euo pipefail

BIN=${1:-build/src/vellgard}
DURATION=${2:-10}
REPEAT=${REPEAT:-1} # rounds of figures 1 and 2 (environment)
SLOW_DELAY=2
SLOW_CONNECTIONS=1000
CONNECTIONS=64
P_REMOTE=18560 # fake remote service (nginx)
P_LOCAL=18561  # fake local model (the same nginx)
P_SLOW=18562   # slow upstream (python)
P_VG=18563     # the proxy
P_NGXP=18564   # nginx as a reverse proxy
P_VGR=18565    # the proxy without fast-local intents (routed path)
P_CLASS=18566  # fake local model answering a classification (the same nginx)

if [[ ! $DURATION =~ ^[1-9][0-9]*$ || ! $REPEAT =~ ^[1-9][0-9]*$ ]]; then
  echo "duration and REPEAT are whole numbers of at least 1" >&2
  exit 1
fi
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SLOW_PY=$HERE/slow_upstream.py

# shellcheck source=../chat/common.sh
. "$HERE/common.sh"
use_binary
need_tools nginx wrk python3 curl
bench_setup $((3 * SLOW_CONNECTIONS)) "$SLOW_CONNECTIONS connections"
CLK_TCK=$(getconf CLK_TCK)
check_ports $P_REMOTE $P_LOCAL $P_SLOW $P_VG $P_NGXP $P_VGR $P_CLASS

# ---- request bodies and wrk scripts

# About 1 KB of user text without any classifier keyword, then " run ".
FILLER=""
while ((${#FILLER} < 960)); do
  FILLER+="alpha beta gamma delta epsilon zeta theta iota kappa lambda omicron sigma upsilon omega "
done
FILLER=${FILLER:0:960}
BODY="{\"model\":\"gpt-x\",\"messages\":[{\"role\":\"user\",\"content\":\"${FILLER}then run the linter on it\"}]}"

write_lua() {
  local file=$1 bypass=$2
  {
    echo 'wrk.method = "POST"'
    echo "wrk.body = [[$BODY]]"
    echo 'wrk.headers["Content-Type"] = "application/json"'
    if [[ $bypass == yes ]]; then echo 'wrk.headers["x-vellgard-bypass"] = "true"'; fi
  } > "$file"
}
write_lua "$WORK/bypass.lua" yes
# Without the header: fast-local on the first proxy, routed on the second.
write_lua "$WORK/local.lua" no

# ---- processes

# completion ID TEXT: a fixed completion with "id":"x-ID" whose message
# content is TEXT, written as it goes between the quotes of a JSON string.
completion() {
  printf '{"id":"x-%s","object":"chat.completion","created":1,"model":"gpt-x","choices":[{"index":0,"message":{"role":"assistant","content":"%s"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}}' "$1" "$2"
}

# Every request to the classifier port is logged there, one line each.
CLASS_LOG=$WORK/classifier.log

# The fast upstream: the same fixed completion on two ports, and on a third
# the classifier's verdict, ARCHITECTURE (a remote-only intent).
start_upstream() {
  # The verdict is JSON text inside the reply's JSON string, so its quotes
  # are escaped (\"); nginx's quoted strings read \\ as one backslash, so
  # that backslash is written twice here.
  local verdict='{\\"intent\\": \\"ARCHITECTURE\\", \\"confidence\\": 0.9}'
  run_nginx upstream "$UP_CPUS" "$N_UP" "http://127.0.0.1:$P_REMOTE/" << EOF
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$P_REMOTE;
    location = /v1/chat/completions {
      default_type application/json;
      if (\$request_method != POST) { return 405; }
      return 200 '$(completion r ok)';
    }
  }
  server {
    listen 127.0.0.1:$P_LOCAL;
    location = /v1/chat/completions {
      default_type application/json;
      if (\$request_method != POST) { return 405; }
      return 200 '$(completion l ok)';
    }
  }
  server {
    listen 127.0.0.1:$P_CLASS;
    access_log $CLASS_LOG;
    location = /v1/chat/completions {
      default_type application/json;
      if (\$request_method != POST) { return 405; }
      return 200 '$(completion c "$verdict")';
    }
  }
}
EOF
  UP_PID=$NGX_PID
  wait_http "http://127.0.0.1:$P_LOCAL/" "$UP_PID" "upstream nginx"
}

start_slow() {
  taskset -c "$UP_CPUS" python3 "$SLOW_PY" "$P_SLOW" "$SLOW_DELAY" &
  SLOW_PID=$!
  PIDS+=("$SLOW_PID")
  wait_http "http://127.0.0.1:$P_SLOW/peak" "$SLOW_PID" "slow upstream"
}

# start_vellgard REMOTE_PORT LOCAL_PORT [PORT [YAML]]: the proxy on PORT
# (default P_VG), YAML added to its configuration; sets VG_PID.
start_vellgard() {
  local port=${3:-$P_VG}
  cat > "$WORK/vellgard-$port.yaml" << EOF
server:
  bind: "127.0.0.1:$port"
  upstream-url: "http://127.0.0.1:$1/v1"
llm:
  endpoint: "http://127.0.0.1:$2/v1/chat/completions"
logging:
  level: "warn"
${4:-}
EOF
  NO_COLOR=1 taskset -c "$PROXY_CPUS" "$BIN" -c "$WORK/vellgard-$port.yaml" &
  VG_PID=$!
  PIDS+=("$VG_PID")
  wait_http "http://127.0.0.1:$port/health" "$VG_PID" "vellgard (port $port)"
}

# The classifier port's log lines so far.
class_requests() { wc -l < "$CLASS_LOG"; }

# start_nginx_proxy UPSTREAM_PORT: sets NP_PID.
start_nginx_proxy() {
  run_nginx proxy "$PROXY_CPUS" "$N_PROXY" "http://127.0.0.1:$P_NGXP/ready" << EOF
http {
  access_log off;
  keepalive_requests 1000000;
  upstream chat {
    server 127.0.0.1:$1;
    keepalive 64;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$P_NGXP;
    location = /ready { return 204; }
    location / {
      proxy_pass http://chat;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
EOF
  NP_PID=$NGX_PID
}

# post PORT [header]: the reply body of one request with BODY.
post() {
  local port=$1
  shift
  curl -s --max-time 10 -X POST -H 'content-type: application/json' "$@" --data-binary "$BODY" \
    "http://127.0.0.1:$port/v1/chat/completions"
}

# expect_reply NAME ID PORT [header]: the reply must be the completion with
# "id":"ID".
expect_reply() {
  local name=$1 id=$2 out
  shift 2
  out=$(post "$@") || fail "$name: no reply"
  [[ $out == *"\"id\":\"$id\""* ]] || fail "$name: unexpected reply: ${out:0:300}"
}

# ---- measurements

# CPU ticks (user + system) of the given processes.
cpu_ticks() {
  local total=0 pid stat rest f
  for pid in "$@"; do
    stat=$(< "/proc/$pid/stat")
    rest=${stat##*) }
    read -r -a f <<< "$rest"
    # After the command name: state is field 3, utime 14, stime 15.
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# wrk output to microseconds for one "NN.NNus|ms|s" value.
to_us() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); print v + 0 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); print v * 1000 }
    else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1000000 }
    else print "n/a" }'
}

# run_wrk LUA PORT CONNECTIONS THREADS [extra wrk args]: sets W_RPS, W_REQS,
# W_P50 (us), W_FAILED (non-2xx/3xx + socket errors) and W_OUT.
run_wrk() {
  local lua=$1 port=$2 conns=$3 threads=$4
  shift 4
  W_OUT=$(taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency -s "$lua" "$@" \
    "http://127.0.0.1:$port/v1/chat/completions")
  W_RPS=$(awk '/^Requests\/sec:/ {print $2}' <<< "$W_OUT")
  W_REQS=$(awk '/requests in/ {print $1}' <<< "$W_OUT")
  W_P50=$(to_us "$(awk '$1 == "50%" {print $2}' <<< "$W_OUT")")
  local sock non2xx
  sock=$(awk '/Socket errors:/ {gsub(/,/, ""); print $4 + $6 + $8 + $10}' <<< "$W_OUT")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<< "$W_OUT")
  W_FAILED=$((${sock:-0} + ${non2xx:-0}))
  if ((W_FAILED)); then grep -E "Socket errors|Non-2xx" <<< "$W_OUT" | sed "s/^/  port $port: /" >&2; fi
  if [[ -z $W_RPS || -z $W_REQS ]]; then
    echo "$W_OUT" >&2
    fail "could not read wrk's output"
  fi
}

# measure_cpu LUA PORT PID: 64 connections; sets W_* and CPU_US (CPU time per
# request, microseconds).
measure_cpu() {
  local lua=$1 port=$2 pid=$3 pids t0 t1
  read -r -a pids <<< "$(measured_pids "$pid")"
  t0=$(cpu_ticks "${pids[@]}")
  run_wrk "$lua" "$port" $CONNECTIONS "$N_LOAD"
  t1=$(cpu_ticks "${pids[@]}")
  CPU_US=$(awk -v d=$((t1 - t0)) -v hz="$CLK_TCK" -v n="$W_REQS" 'BEGIN {printf "%.1f", d / hz * 1e6 / n}')
}

sub_us() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a - b}'; }

ROW_WIDTH=44

echo "cores: load $LOAD_CPUS, upstream $UP_CPUS, proxy $PROXY_CPUS; ${DURATION}s per run, $REPEAT round(s); open files $NOFILE"

# ---- figures 1 and 2: the fast upstream

start_upstream
start_vellgard $P_REMOTE $P_CLASS $P_VGR $'routing:\n  fast-local-intents: []'
VGR_PID=$VG_PID
start_vellgard $P_REMOTE $P_LOCAL
start_nginx_proxy $P_REMOTE
expect_reply "direct" x-r $P_REMOTE
expect_reply "classifier direct" x-c $P_CLASS
expect_reply "proxy bypass" x-r $P_VG -H 'x-vellgard-bypass: true'
expect_reply "proxy fast-local" x-l $P_VG
expect_reply "nginx proxy" x-r $P_NGXP
# The routed request must reach the remote service after exactly one
# request to the classifier; had that failed, the proxy's own classifier
# would have kept the shell request local. nginx writes the log line after
# its reply, so the line is waited for.
class_before=$(class_requests)
expect_reply "proxy routed" x-r $P_VGR
for ((i = 0; i < 100 && $(class_requests) == class_before; i++)); do sleep 0.01; done
class_seen=$(($(class_requests) - class_before))
((class_seen == 1)) || fail "proxy routed: $class_seen classification requests instead of 1"

# Figures 1 and 2 are taken REPEAT times, the targets one after the other
# in each round; the medians are printed (failures are summed).

for ((round = 1; round <= REPEAT; round++)); do
  echo "figure 1: one connection (round $round of $REPEAT)"
  run_wrk "$WORK/bypass.lua" $P_REMOTE 1 1
  sample direct_p50 "$W_P50"
  run_wrk "$WORK/bypass.lua" $P_CLASS 1 1
  sample class_p50 "$W_P50"
  run_wrk "$WORK/bypass.lua" $P_VG 1 1
  sample vg_b_p50 "$W_P50"
  run_wrk "$WORK/local.lua" $P_VG 1 1
  sample vg_l_p50 "$W_P50"
  run_wrk "$WORK/local.lua" $P_VGR 1 1
  sample vg_r_p50 "$W_P50"
  run_wrk "$WORK/bypass.lua" $P_NGXP 1 1
  sample ng_p50 "$W_P50"

  echo "figure 2: $CONNECTIONS connections (round $round of $REPEAT)"
  run_wrk "$WORK/bypass.lua" $P_REMOTE $CONNECTIONS "$N_LOAD"
  sample direct_rps "$W_RPS"
  measure_cpu "$WORK/bypass.lua" $P_VG "$VG_PID"
  sample vg_b_rps "$W_RPS" && sample vg_b_cpu "$CPU_US" && sample vg_b_fail "$W_FAILED"
  measure_cpu "$WORK/local.lua" $P_VG "$VG_PID"
  sample vg_l_rps "$W_RPS" && sample vg_l_cpu "$CPU_US" && sample vg_l_fail "$W_FAILED"
  measure_cpu "$WORK/local.lua" $P_VGR "$VGR_PID"
  sample vg_r_rps "$W_RPS" && sample vg_r_cpu "$CPU_US" && sample vg_r_fail "$W_FAILED"
  measure_cpu "$WORK/bypass.lua" $P_NGXP "$NP_PID"
  sample ng_rps "$W_RPS" && sample ng_cpu "$CPU_US" && sample ng_fail "$W_FAILED"
done
direct_p50=$(median direct_p50) class_p50=$(median class_p50) ng_p50=$(median ng_p50)
vg_b_p50=$(median vg_b_p50) vg_l_p50=$(median vg_l_p50) vg_r_p50=$(median vg_r_p50)
direct_rps=$(median direct_rps) vg_b_rps=$(median vg_b_rps) vg_l_rps=$(median vg_l_rps) vg_r_rps=$(median vg_r_rps)
ng_rps=$(median ng_rps)
vg_b_cpu=$(median vg_b_cpu) vg_l_cpu=$(median vg_l_cpu) vg_r_cpu=$(median vg_r_cpu) ng_cpu=$(median ng_cpu)
vg_b_fail=$(total vg_b_fail) vg_l_fail=$(total vg_l_fail) vg_r_fail=$(total vg_r_fail) ng_fail=$(total ng_fail)
stop_pid "$VGR_PID"
stop_pid "$VG_PID"
stop_pid "$NP_PID"
stop_pid "$UP_PID"

vg_b_added=$(sub_us "$vg_b_p50" "$direct_p50")
row "1 p50 us, 1 conn, bypass" "$vg_b_p50" "$ng_p50"
row "1 p50 us, 1 conn, fast-local" "$vg_l_p50" "$ng_p50"
row "1 p50 us, 1 conn, routed" "$vg_r_p50" "$ng_p50"
row "1 added over direct us, bypass" "$vg_b_added" "$(sub_us "$ng_p50" "$direct_p50")"
row "1 added over direct us, fast-local" "$(sub_us "$vg_l_p50" "$direct_p50")" "$(sub_us "$ng_p50" "$direct_p50")"
row "1 added over direct us, routed" "$(sub_us "$vg_r_p50" "$direct_p50")" \
  "$(awk -v a="$vg_b_added" -v c="$class_p50" 'BEGIN {printf "%.1f", a + c + 50}')"
note "routed: the second column is bypass added + a direct classifier round trip ($class_p50 us) + 50 us"
note "direct to the upstream: p50 $direct_p50 us; medians of $REPEAT round(s)"
row "2 req/s, $CONNECTIONS conns, bypass" "$vg_b_rps" "$ng_rps"
row "2 req/s, $CONNECTIONS conns, fast-local" "$vg_l_rps" "$ng_rps"
row "2 req/s, $CONNECTIONS conns, routed" "$vg_r_rps" "$ng_rps"
row "2 CPU us/request, bypass" "$vg_b_cpu" "$ng_cpu"
row "2 CPU us/request, fast-local" "$vg_l_cpu" "$ng_cpu"
row "2 CPU us/request, routed" "$vg_r_cpu" "$(awk -v b="$vg_b_cpu" 'BEGIN {printf "%.1f", 2.5 * b}')"
note "routed: the second column is 2.5 x the CPU time of a bypass request"
note "direct to the upstream: $direct_rps req/s; failed requests: bypass $vg_b_fail, fast-local $vg_l_fail, routed $vg_r_fail, nginx $ng_fail"

# ---- figure 3: the slow upstream

echo "figure 3: $SLOW_CONNECTIONS connections, upstream answering after ${SLOW_DELAY}s"
SAVED_DURATION=$DURATION
((DURATION >= 3 * SLOW_DELAY)) || DURATION=$((3 * SLOW_DELAY))
SLOW_ARGS=(--timeout "$((SLOW_DELAY * 5))s")
start_slow
peak() { curl -s --max-time 5 "http://127.0.0.1:$P_SLOW/peak"; }
expect_reply "slow upstream" x-s $P_SLOW

peak > /dev/null
run_wrk "$WORK/bypass.lua" $P_SLOW $SLOW_CONNECTIONS "$N_LOAD" "${SLOW_ARGS[@]}"
direct_slow="$W_REQS requests, $W_FAILED failed, peak held $(peak)"

# slow_proxy NAME LUA PORT PID: sets S_FAILED, S_REQS, S_HWM, S_PEAK.
slow_proxy() {
  local pids
  read -r -a pids <<< "$(measured_pids "$4")"
  peak > /dev/null
  run_wrk "$2" "$3" $SLOW_CONNECTIONS "$N_LOAD" "${SLOW_ARGS[@]}"
  S_FAILED=$W_FAILED S_REQS=$W_REQS S_PEAK=$(peak)
  S_HWM=$(kb_of VmHWM "${pids[@]}")
}

start_vellgard $P_SLOW $P_SLOW
expect_reply "proxy bypass (slow)" x-s $P_VG -H 'x-vellgard-bypass: true'
vg_idle_hwm=$(kb_of VmHWM "$VG_PID")
slow_proxy bypass "$WORK/bypass.lua" $P_VG "$VG_PID"
vg_b_sfail=$S_FAILED vg_b_sreqs=$S_REQS vg_b_hwm=$S_HWM vg_b_peak=$S_PEAK
stop_pid "$VG_PID"

start_vellgard $P_SLOW $P_SLOW
expect_reply "proxy fast-local (slow)" x-s $P_VG
slow_proxy fast-local "$WORK/local.lua" $P_VG "$VG_PID"
vg_l_sfail=$S_FAILED vg_l_sreqs=$S_REQS vg_l_hwm=$S_HWM vg_l_peak=$S_PEAK
stop_pid "$VG_PID"

start_nginx_proxy $P_SLOW
expect_reply "nginx proxy (slow)" x-s $P_NGXP
slow_proxy nginx "$WORK/bypass.lua" $P_NGXP "$NP_PID"
ng_sfail=$S_FAILED ng_sreqs=$S_REQS ng_hwm=$S_HWM ng_peak=$S_PEAK
stop_pid "$NP_PID"
stop_pid "$SLOW_PID"
DURATION=$SAVED_DURATION

row "3 failed, $SLOW_CONNECTIONS conns, bypass" "$vg_b_sfail" "$ng_sfail"
row "3 failed, $SLOW_CONNECTIONS conns, fast-local" "$vg_l_sfail" "$ng_sfail"
row "3 peak RSS kB (VmHWM), bypass" "$vg_b_hwm" "$ng_hwm"
row "3 peak RSS kB (VmHWM), fast-local" "$vg_l_hwm" "$ng_hwm"
note "completed: bypass $vg_b_sreqs, fast-local $vg_l_sreqs, nginx $ng_sreqs; held at once upstream: $vg_b_peak, $vg_l_peak, $ng_peak"
note "direct: $direct_slow; proxy VmHWM before load $vg_idle_hwm kB; nginx: sum of its $N_PROXY workers"

print_rows
