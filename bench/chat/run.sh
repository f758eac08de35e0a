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
# The proxy runs on config/default.yaml with only the addresses changed, so
# at its default log level (info), and again with the level at warn; the
# routed proxies also have no fast-local intents. Its console goes to a file
# (emptied after every run), as a terminal or a redirected service log
# would take it. nginx is compared both ways: with its access log off
# against the proxy at warn, and with a buffered access log in its default
# format (combined, buffer=64k) against the proxy at info.
# The body is a conversation as an SDK sends it: a system message, two user
# turns and an assistant turn (about 1 KB), with temperature, top_p,
# max_tokens and user.
# The fast upstream is nginx answering a fixed completion (one port for the
# remote service, one for the local model, one for the classifier, so the
# answers show where each request went); the slow one is
# bench/chat/slow_upstream.py, answering after SLOW_DELAY seconds.
#
#   [REPEAT=n] [STEAL_MAX=cores] [STEAL_TRIES=n] bench/chat/run.sh [binary] [duration-seconds]
#
# Figures:
#   1. one connection, sequential: p50 latency, and what the hop adds over
#      the same requests sent straight to the upstream; for the routed path
#      beside a bound: what bypass adds, plus one direct round trip to the
#      classifier port, plus 50 us;
#   2. 64 connections: requests/s, and CPU time per request (time on a
#      processor of every thread of the proxy, or of nginx's master and
#      workers, from /proc/PID/task/*/schedstat before and after); for the
#      routed path beside 2.5 times the CPU time of a bypass request at the
#      same level;
#   2c. the same on one core: the proxy pinned to one processor (so one
#      worker) against nginx with one worker on it, bypass only;
#   3. 1000 connections held by the slow upstream: failed requests (non-2xx
#      plus socket errors) and peak resident memory (VmHWM; nginx: the sum of
#      its workers), the proxy at info.
# Figures 1 and 2 are taken in REPEAT rounds; the proxies go first in odd
# rounds and nginx in even ones. The machine's steal time (/proc/stat) is
# read before and after every round; a round whose steal passes STEAL_MAX
# cores (default 0.05) is taken again, up to STEAL_TRIES times (default 3).
# Each round's steal is printed, and each figure's values by round.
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
P_VG=18563     # the proxy, default configuration (info)
P_NGXP=18564   # nginx as a reverse proxy, access log off
P_VGR=18565    # the proxy without fast-local intents (routed path), info
P_CLASS=18566  # fake local model answering a classification (the same nginx)
P_VGW=18567    # the proxy at warn
P_VGRW=18568   # the routed proxy at warn
P_NGXPL=18569  # nginx as a reverse proxy, access log on (the same nginx)
P_VG1=18570    # the proxy on one core, info
P_VG1W=18571   # the proxy on one core, warn
P_NG1=18572    # nginx with one worker on that core, access log off
P_NG1L=18573   # the same nginx, access log on

STEAL_MAX=${STEAL_MAX:-0.05}
STEAL_TRIES=${STEAL_TRIES:-3}
if [[ ! $STEAL_MAX =~ ^[0-9]*\.?[0-9]+$ ]]; then
  echo "STEAL_MAX is a number of cores (0.05)" >&2
  exit 1
fi
if [[ ! $DURATION =~ ^[1-9][0-9]*$ || ! $REPEAT =~ ^[1-9][0-9]*$ || ! $STEAL_TRIES =~ ^[1-9][0-9]*$ ]]; then
  echo "duration, REPEAT and STEAL_TRIES are whole numbers of at least 1" >&2
  exit 1
fi
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SLOW_PY=$HERE/slow_upstream.py
DEFAULT_YAML=$HERE/../../config/default.yaml

# shellcheck source=../chat/common.sh
. "$HERE/common.sh"
use_binary
need_tools nginx wrk python3 curl
bench_setup $((3 * SLOW_CONNECTIONS)) "$SLOW_CONNECTIONS connections"
check_ports $P_REMOTE $P_LOCAL $P_SLOW $P_VG $P_NGXP $P_VGR $P_CLASS $P_VGW $P_VGRW $P_NGXPL $P_VG1 $P_VG1W \
  $P_NG1 $P_NG1L
[[ -r $DEFAULT_YAML ]] || fail "no default configuration at $DEFAULT_YAML"
ONE_CPU=${PROXY_CPUS%%-*}

# shellcheck source=chat.sh
. "$HERE/chat.sh"

ROW_WIDTH=52

echo "cores: load $LOAD_CPUS, upstream $UP_CPUS, proxy $PROXY_CPUS (one-core figures: $ONE_CPU); ${DURATION}s per run, $REPEAT round(s); open files $NOFILE"
echo "steal bound: $STEAL_MAX cores a round, $STEAL_TRIES tries"

# ---- figures 1 and 2: the fast upstream

start_upstream
# The measured targets: what each sends (T_LUA), where (T_PORT) and whose
# CPU time counts (T_PID). b: bypass, l: fast-local, r: routed; n: nginx
# with its access log on (log) or off; o and m: the proxy and nginx on one
# core.
declare -A T_LUA T_PORT T_PID
target() { T_LUA[$1]=$WORK/$2.lua T_PORT[$1]=$3 T_PID[$1]=$4; }
start_vellgard $P_VG $P_REMOTE $P_LOCAL info "$PROXY_CPUS"
target b_info bypass $P_VG "$VG_PID" && target l_info local $P_VG "$VG_PID"
start_vellgard $P_VGW $P_REMOTE $P_LOCAL warn "$PROXY_CPUS"
target b_warn bypass $P_VGW "$VG_PID" && target l_warn local $P_VGW "$VG_PID"
start_vellgard $P_VGR $P_REMOTE $P_CLASS info "$PROXY_CPUS" no-fast-local
target r_info local $P_VGR "$VG_PID"
start_vellgard $P_VGRW $P_REMOTE $P_CLASS warn "$PROXY_CPUS" no-fast-local
target r_warn local $P_VGRW "$VG_PID"
start_vellgard $P_VG1 $P_REMOTE $P_LOCAL info "$ONE_CPU"
target o_info bypass $P_VG1 "$VG_PID"
start_vellgard $P_VG1W $P_REMOTE $P_LOCAL warn "$ONE_CPU"
target o_warn bypass $P_VG1W "$VG_PID"
start_nginx_proxy proxy "$PROXY_CPUS" "$N_PROXY" $P_REMOTE $P_NGXP $P_NGXPL
NP_PID=$NGX_PID
target n_log bypass $P_NGXPL "$NP_PID" && target n_off bypass $P_NGXP "$NP_PID"
start_nginx_proxy proxy1 "$ONE_CPU" 1 $P_REMOTE $P_NG1 $P_NG1L
NP1_PID=$NGX_PID
target m_log bypass $P_NG1L "$NP1_PID" && target m_off bypass $P_NG1 "$NP1_PID"

expect_reply "direct" x-r $P_REMOTE
expect_reply "classifier direct" x-c $P_CLASS
for t in b_info b_warn o_info o_warn n_log n_off m_log m_off; do
  expect_reply "$t" x-r "${T_PORT[$t]}" -H 'x-vellgard-bypass: true'
done
expect_reply "proxy fast-local" x-l $P_VG
expect_reply "proxy fast-local, warn" x-l $P_VGW
# The routed request must reach the remote service after exactly one
# request to the classifier; had that failed, the proxy's own classifier
# would have kept the shell request local. nginx writes the log line after
# its reply, so the line is waited for.
for port in $P_VGR $P_VGRW; do
  class_before=$(class_requests)
  expect_reply "proxy routed (port $port)" x-r "$port"
  for ((i = 0; i < 100 && $(class_requests) == class_before; i++)); do sleep 0.01; done
  class_seen=$(($(class_requests) - class_before))
  ((class_seen == 1)) || fail "proxy routed (port $port): $class_seen classification requests instead of 1"
done
# The proxy at info writes its request lines; at warn it writes none.
grep -q 'Chat completion request: model=gpt-x, messages=4, stream=false, bypass=true' "$WORK/vellgard-$P_VG.log" ||
  fail "the proxy at info wrote no request line"
! grep -q 'Chat completion request' "$WORK/vellgard-$P_VGW.log" || fail "the proxy at warn wrote a request line"
empty_logs

VG_GROUP=(b_info b_warn l_info l_warn r_info r_warn)
NG_GROUP=(n_log n_off)
VG_ONE=(o_info o_warn)
NG_ONE=(m_log m_off)

# One round of figures 1 and 2; FIRST (v or n) says whether the proxies or
# nginx go first in each figure.
round_of() {
  local first=$1 t
  local order=("${VG_GROUP[@]}" "${NG_GROUP[@]}") one=("${VG_ONE[@]}" "${NG_ONE[@]}")
  if [[ $first == n ]]; then
    order=("${NG_GROUP[@]}" "${VG_GROUP[@]}")
    one=("${NG_ONE[@]}" "${VG_ONE[@]}")
  fi
  run_wrk "$WORK/bypass.lua" $P_REMOTE 1 1
  sample direct_p50 "$W_P50"
  run_wrk "$WORK/bypass.lua" $P_CLASS 1 1
  sample class_p50 "$W_P50"
  for t in "${order[@]}"; do
    run_wrk "${T_LUA[$t]}" "${T_PORT[$t]}" 1 1
    sample "${t}_p50" "$W_P50"
  done
  run_wrk "$WORK/bypass.lua" $P_REMOTE $CONNECTIONS "$N_LOAD"
  sample direct_rps "$W_RPS"
  for t in "${order[@]}" "${one[@]}"; do
    measure_cpu "${T_LUA[$t]}" "${T_PORT[$t]}" "${T_PID[$t]}"
    sample "${t}_rps" "$W_RPS" && sample "${t}_cpu" "$CPU_US" && sample "${t}_fail" "$W_FAILED"
  done
}

STEALS=()
for ((round = 1; round <= REPEAT; round++)); do
  first=v
  ((round % 2)) || first=n
  echo "figures 1 and 2 (round $round of $REPEAT, $([[ $first == v ]] && echo "the proxy" || echo nginx) first)"
  round_with_steal round_of $first
  echo "  steal $R_STEAL cores ($R_TRIES tries)"
  STEALS+=("$R_STEAL")
done
for t in "${VG_GROUP[@]}" "${NG_GROUP[@]}"; do printf -v "M_${t}_p50" '%s' "$(median "${t}_p50")"; done
for t in "${VG_GROUP[@]}" "${NG_GROUP[@]}" "${VG_ONE[@]}" "${NG_ONE[@]}"; do
  printf -v "M_${t}_rps" '%s' "$(median "${t}_rps")"
  printf -v "M_${t}_cpu" '%s' "$(median "${t}_cpu")"
done
m() { local v="M_$1"; echo "${!v:-n/a}"; }
direct_p50=$(median direct_p50) class_p50=$(median class_p50) direct_rps=$(median direct_rps)
for pid in "${T_PID[@]}"; do stop_pid "$pid"; done
stop_pid "$UP_PID"

# The nginx each level of the proxy is compared with.
declare -A NG_OF=([info]=n_log [warn]=n_off)
declare -A NG1_OF=([info]=m_log [warn]=m_off)
declare -A PATH_OF=([b]=bypass [l]=fast-local [r]=routed)
# rows_by_path TITLE FIELD: one row a path and level, beside nginx.
rows_by_path() {
  local lvl p
  for lvl in info warn; do
    for p in b l r; do row "$1, ${PATH_OF[$p]}, $lvl" "$(m "${p}_${lvl}_$2")" "$(m "${NG_OF[$lvl]}_$2")"; done
  done
}
rows_by_path "1 p50 us, 1 conn" p50
for lvl in info warn; do
  n=${NG_OF[$lvl]}
  b_added=$(sub_us "$(m "b_${lvl}_p50")" "$direct_p50")
  row "1 added over direct us, bypass, $lvl" "$b_added" "$(sub_us "$(m "${n}_p50")" "$direct_p50")"
  row "1 added over direct us, fast-local, $lvl" "$(sub_us "$(m "l_${lvl}_p50")" "$direct_p50")" \
    "$(sub_us "$(m "${n}_p50")" "$direct_p50")"
  row "1 added over direct us, routed, $lvl" "$(sub_us "$(m "r_${lvl}_p50")" "$direct_p50")" \
    "$(awk -v a="$b_added" -v c="$class_p50" 'BEGIN {printf "%.1f", a + c + 50}')"
done
note "nginx: access log on (buffered, combined) beside info, off beside warn"
note "routed: the second column is bypass added at that level + a direct classifier round trip ($class_p50 us) + 50 us"
note "direct to the upstream: p50 $direct_p50 us; medians of $REPEAT round(s)"
note "by round, bypass p50 info / nginx log on: $(rounds b_info_p50) / $(rounds n_log_p50); warn / nginx off: $(rounds b_warn_p50) / $(rounds n_off_p50)"
rows_by_path "2 req/s, $CONNECTIONS conns" rps
for lvl in info warn; do
  n=${NG_OF[$lvl]}
  row "2 CPU us/request, bypass, $lvl" "$(m "b_${lvl}_cpu")" "$(m "${n}_cpu")"
  row "2 CPU us/request, fast-local, $lvl" "$(m "l_${lvl}_cpu")" "$(m "${n}_cpu")"
  row "2 CPU us/request, routed, $lvl" "$(m "r_${lvl}_cpu")" \
    "$(awk -v b="$(m "b_${lvl}_cpu")" 'BEGIN {printf "%.1f", 2.5 * b}')"
done
note "routed: the second column is 2.5 x the CPU time of a bypass request at that level"
note "by round, bypass CPU info / nginx log on: $(rounds b_info_cpu) / $(rounds n_log_cpu); warn / nginx off: $(rounds b_warn_cpu) / $(rounds n_off_cpu)"
fails=""
for t in "${VG_GROUP[@]}" "${NG_GROUP[@]}" "${VG_ONE[@]}" "${NG_ONE[@]}"; do fails+=" $t $(total "${t}_fail")"; done
note "direct to the upstream: $direct_rps req/s; failed requests:$fails"
for lvl in info warn; do
  n=${NG1_OF[$lvl]}
  row "2c req/s, $CONNECTIONS conns, one core, bypass, $lvl" "$(m "o_${lvl}_rps")" "$(m "${n}_rps")"
  row "2c CPU us/request, one core, bypass, $lvl" "$(m "o_${lvl}_cpu")" "$(m "${n}_cpu")"
done
note "one core: the proxy on processor $ONE_CPU (one worker), nginx with one worker there; by round, req/s info / nginx log on: $(rounds o_info_rps) / $(rounds m_log_rps); warn / off: $(rounds o_warn_rps) / $(rounds m_off_rps)"
note "steal by round (cores; bound $STEAL_MAX, ! over it after $STEAL_TRIES tries): ${STEALS[*]}"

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

start_vellgard $P_VG $P_SLOW $P_SLOW info "$PROXY_CPUS"
expect_reply "proxy bypass (slow)" x-s $P_VG -H 'x-vellgard-bypass: true'
vg_idle_hwm=$(kb_of VmHWM "$VG_PID")
slow_proxy bypass "$WORK/bypass.lua" $P_VG "$VG_PID"
vg_b_sfail=$S_FAILED vg_b_sreqs=$S_REQS vg_b_hwm=$S_HWM vg_b_peak=$S_PEAK
stop_pid "$VG_PID"

start_vellgard $P_VG $P_SLOW $P_SLOW info "$PROXY_CPUS"
expect_reply "proxy fast-local (slow)" x-s $P_VG
slow_proxy fast-local "$WORK/local.lua" $P_VG "$VG_PID"
vg_l_sfail=$S_FAILED vg_l_sreqs=$S_REQS vg_l_hwm=$S_HWM vg_l_peak=$S_PEAK
stop_pid "$VG_PID"

start_nginx_proxy proxy-slow "$PROXY_CPUS" "$N_PROXY" $P_SLOW $P_NGXP $P_NGXPL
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

# What the quiet reads save: failed receives (a read that found nothing
# yet) per bypass request, and the other system calls, from a short run of
# each level under strace (bench/chat/profile.sh, its own ports).
echo "system calls per bypass request, 64 connections (strace -c -f, short runs):"
PROXY_ONLY=1 "$HERE/profile.sh" "$BIN" 2 strace 2>&1 | grep -E "^strace,|recv|send|epoll|timer" || true
