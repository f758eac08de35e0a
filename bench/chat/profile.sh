#!/usr/bin/env bash
# Where the CPU time of a bypass request goes, in measures that a busy
# machine does not move: the proxy on the default configuration (info) and
# at warn, against nginx as a reverse proxy with its buffered access log on
# and off, on bench/chat/run.sh's conversation body and fake upstream, at
# 64 connections.
#
#   bench/chat/profile.sh [binary] [seconds] [what...]
#
# what (default: callgrind strace):
#   callgrind  instructions per request (valgrind --tool=callgrind, every
#              thread; the counts are zeroed after a warm-up and dumped
#              after `seconds` of load), and the functions with the most
#              instructions per request, self and inclusive;
#   strace     system calls per request by kind (strace -c on every thread
#              of the proxy, of nginx's workers);
#   perf       user time by function, the share of each in the proxy's
#              samples and nginx's (perf record -e cpu-clock -g).
# Per request: divided by the requests wrk completed in that time. The
# reports stay in PROFILE_DIR when it is set; PROXY_ONLY=1 leaves nginx out
# (for comparing two builds of the proxy); CONNECTIONS sets the load's
# connections (1 gives the same path for every request, without batching).
set -euo pipefail

BIN=${1:-build/src/vellgard}
DURATION=${2:-5}
shift 2 2> /dev/null || shift $#
WHAT=("$@")
((${#WHAT[@]})) || WHAT=(callgrind strace)
CONNECTIONS=${CONNECTIONS:-64} # (environment)
TOP=${TOP:-25}
P_REMOTE=18580 # fake remote service (nginx)
P_LOCAL=18581  # fake local model (the same nginx)
P_CLASS=18582  # classifier port (the same nginx)
P_VG=18583     # the proxy
P_NGXP=18584   # nginx, access log off
P_NGXPL=18585  # nginx, access log on

if [[ ! $DURATION =~ ^[1-9][0-9]*$ ]]; then
  echo "seconds is a whole number of at least 1" >&2
  exit 1
fi
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DEFAULT_YAML=$HERE/../../config/default.yaml

# shellcheck source=common.sh
. "$HERE/common.sh"
use_binary
need_tools nginx wrk curl valgrind strace
bench_setup 1024 "$CONNECTIONS connections"
check_ports $P_REMOTE $P_LOCAL $P_CLASS $P_VG $P_NGXP $P_NGXPL
# shellcheck source=chat.sh
. "$HERE/chat.sh"
OUT=${PROFILE_DIR:-$WORK}
mkdir -p "$OUT"
start_upstream

load() { run_wrk "$WORK/bypass.lua" "$1" $CONNECTIONS 1; }
per_request() { awk -v a="$1" -v n="$2" 'BEGIN {printf "%.0f", a / n}'; }

# callgrind_table FILE REQUESTS INCLUSIVE TOTAL: the top functions,
# instructions per request, leaving out the frames that hold the whole
# count (the threads' entry functions, which were running at the dump).
callgrind_table() {
  callgrind_annotate --inclusive="$3" --threshold=100 --show-percs=no --auto=no "$1" 2> /dev/null |
    awk -v n="$2" -v top="$TOP" -v total="$4" '
      /^-+$/ { dashes++; next }
      dashes >= 3 && NF >= 2 && $1 ~ /^[0-9,]+$/ && rows < top {
        ir = $1; gsub(/,/, "", ir); ir += 0; $1 = ""
        if (ir >= 0.99 * total) next
        rows++
        printf "  %9.0f  %s\n", ir / n, substr($0, 2, 160)
      }'
}

# callgrind_run NAME PORT: the load on PORT, where a process under
# callgrind (CG_PID) listens.
callgrind_run() {
  local name=$1 port=$2 dump total
  load "$port"
  callgrind_control -z "$CG_PID" > /dev/null 2>&1
  load "$port"
  callgrind_control -d "$CG_PID" > /dev/null 2>&1
  dump=$(ls -t "$OUT/callgrind.$name".* | head -n 1)
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
  echo "callgrind, $name: $(per_request "$total" "$W_REQS") instructions per request ($W_REQS requests; $dump)"
  echo " self:"
  callgrind_table "$dump" "$W_REQS" no "$total"
  echo " inclusive:"
  callgrind_table "$dump" "$W_REQS" yes "$total"
}

profile_callgrind() {
  local level port cg=(valgrind --tool=callgrind --fair-sched=yes "--log-file=$OUT/valgrind.%p.log")
  for level in info warn; do
    VG_WRAP=("${cg[@]}" "--callgrind-out-file=$OUT/callgrind.vellgard-$level.%p")
    VG_START_SECONDS=60 start_vellgard $P_VG $P_REMOTE $P_LOCAL "$level" "$PROXY_CPUS"
    VG_WRAP=()
    CG_PID=$VG_PID
    expect_reply "proxy bypass" x-r $P_VG -H 'x-vellgard-bypass: true'
    callgrind_run "vellgard-$level" $P_VG
    stop_pid "$VG_PID"
  done
  [[ -z ${PROXY_ONLY:-} ]] || return 0
  for level in log off; do
    NGX_WRAP=("${cg[@]}" "--callgrind-out-file=$OUT/callgrind.nginx-$level.%p")
    NGX_SINGLE=1 NGX_START_SECONDS=60 start_nginx_proxy "nginx-$level" "$PROXY_CPUS" 1 $P_REMOTE $P_NGXP $P_NGXPL
    NGX_WRAP=()
    CG_PID=$NP_PID
    if [[ $level == log ]]; then port=$P_NGXPL; else port=$P_NGXP; fi
    callgrind_run "nginx-$level" "$port"
    stop_pid "$NP_PID"
  done
}

# strace_run NAME PORT PID...: system calls per request on every thread of
# the processes.
strace_run() {
  local name=$1 port=$2 args=() pid t st
  shift 2
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*; do args+=(-p "${t##*/}"); done
  done
  load "$port"
  strace -c -f -o "$OUT/strace.$name" "${args[@]}" 2> /dev/null &
  st=$!
  sleep 1
  load "$port"
  kill -INT "$st"
  wait "$st" || true
  echo "strace, $name: system calls per request ($W_REQS requests under strace)"
  awk -v n="$W_REQS" '$1 ~ /^[0-9.]+$/ && NF >= 5 {
      calls = $4; name = $NF; errors = NF == 6 ? $5 : 0
      printf "  %8.2f  %-16s%s\n", calls / n, name, errors ? sprintf(" (%.2f failed)", errors / n) : ""
    }' "$OUT/strace.$name"
}

# each_target RUN: RUN NAME PORT PID... for the proxy at info and at warn,
# then for nginx's workers with the access log on and off.
each_target() {
  local level workers
  for level in info warn; do
    start_vellgard $P_VG $P_REMOTE $P_LOCAL "$level" "$PROXY_CPUS"
    "$1" "vellgard-$level" $P_VG "$VG_PID"
    stop_pid "$VG_PID"
  done
  start_nginx_proxy nginx "$PROXY_CPUS" "$N_PROXY" $P_REMOTE $P_NGXP $P_NGXPL
  read -r -a workers <<< "$(measured_pids "$NP_PID")"
  "$1" nginx-log $P_NGXPL "${workers[@]}"
  "$1" nginx-off $P_NGXP "${workers[@]}"
  stop_pid "$NP_PID"
}

# perf_run NAME PORT PID...: the functions with the largest shares of the
# samples, and the user/kernel split.
perf_run() {
  local name=$1 port=$2 pids pr
  shift 2
  pids=$(tr ' ' ',' <<< "$*")
  load "$port"
  perf record -q -e cpu-clock -g -p "$pids" -o "$OUT/perf.$name" 2> /dev/null &
  pr=$!
  sleep 0.5
  load "$port"
  kill -INT "$pr"
  wait "$pr" || true
  echo "perf, $name ($W_REQS requests): share of samples, kernel [k] and user [.]"
  perf report -i "$OUT/perf.$name" --stdio --no-children --sort sym -g none 2> /dev/null |
    awk -v top="$TOP" '$1 ~ /%$/ && ++rows <= top { print "  " $0 }'
  perf report -i "$OUT/perf.$name" --stdio --no-children --sort sym -g none 2> /dev/null |
    awk '$1 ~ /%$/ { v = $1; sub(/%/, "", v); if ($2 == "[k]") k += v; else u += v }
      END { printf "  user %.1f%%, kernel %.1f%%\n", u, k }'
}

echo "cores: load $LOAD_CPUS, upstream $UP_CPUS, proxy $PROXY_CPUS; ${DURATION}s of load per measure; $(git -C "$HERE" rev-parse --short HEAD 2> /dev/null || true)"
for w in "${WHAT[@]}"; do
  case $w in
    callgrind) profile_callgrind ;;
    strace) each_target strace_run ;;
    perf)
      command -v perf > /dev/null || fail "perf is not installed"
      each_target perf_run
      ;;
    *) fail "unknown measure $w (callgrind, strace, perf)" ;;
  esac
done
