# What bench/chat/run.sh and bench/stream/run.sh share: tools, limits,
# cores, the processes they start, samples and the table of figures.
# Sourced, not run.

# The proxy's executable, BIN, as an absolute path.
use_binary() {
  if [[ ! -x $BIN ]]; then
    echo "no executable at $BIN (build it first)" >&2
    exit 1
  fi
  BIN=$(realpath "$BIN")
}

# need_tools TOOL...: installs those missing (nginx may live in /usr/sbin).
need_tools() {
  local need=() tool
  for tool in "$@"; do
    if [[ $tool == nginx ]]; then
      command -v nginx > /dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx)
    else
      command -v "$tool" > /dev/null || need+=("$tool")
    fi
  done
  if ((${#need[@]})); then
    echo "installing ${need[*]}" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" > /dev/null
  fi
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
}

fail() {
  echo "setup failed: $*" >&2
  exit 1
}

# bench_setup FILES WHAT: the open-file limit raised (every process started
# later inherits it; at least FILES, for WHAT), the cores shared out (half
# for the proxy or nginx, the rest between the load and the upstream:
# LOAD_CPUS, UP_CPUS, PROXY_CPUS and their counts), and a work folder whose
# processes (PIDS) are ended on exit.
bench_setup() {
  ulimit -n "$(ulimit -Hn)"
  NOFILE=$(ulimit -n)
  if ((NOFILE < $1)); then
    echo "open-file limit $NOFILE is too low for $2" >&2
    exit 1
  fi
  CORES=$(nproc)
  if ((CORES < 3)); then
    echo "needs at least 3 cores (has $CORES)" >&2
    exit 1
  fi
  N_PROXY=$((CORES / 2))
  N_LOAD=$(((CORES - N_PROXY + 1) / 2))
  N_UP=$((CORES - N_PROXY - N_LOAD))
  LOAD_CPUS="0-$((N_LOAD - 1))"
  UP_CPUS="$N_LOAD-$((N_LOAD + N_UP - 1))"
  PROXY_CPUS="$((N_LOAD + N_UP))-$((CORES - 1))"
  WORK=$(mktemp -d)
  PIDS=()
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  LOAD_BEFORE=$(cut -d' ' -f1 /proc/loadavg)
}

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$WORK"
}

# Another program on one of the ports would answer in place of ours.
check_ports() {
  local port
  for port in "$@"; do
    if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then fail "port $port is already in use"; fi
  done
}

stop_pid() {
  kill "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}

# wait_http URL PID NAME [SECONDS]: until URL answers anything, for at most
# SECONDS (10), while PID lives.
wait_http() {
  local url=$1 pid=$2 name=$3 deadline=$((SECONDS + ${4:-10}))
  while ((SECONDS < deadline)); do
    if curl -s -o /dev/null --max-time 1 "$url"; then return 0; fi
    kill -0 "$pid" 2> /dev/null || fail "$name exited during start-up (see output above)"
    sleep 0.005
  done
  fail "$name does not answer on $url"
}

# The lines every nginx configuration here starts with (DIR: its folder).
ngx_common() {
  cat << EOF
pid $1/nginx.pid;
error_log $1/error.log warn;
daemon off;
worker_rlimit_nofile $NOFILE;
events { worker_connections $((NOFILE / 2)); }
EOF
}

# run_nginx NAME CPUS WORKERS URL: nginx in $WORK/NAME on CPUS with its
# http block read from the standard input, until URL answers; sets NGX_PID.
# With NGX_SINGLE=1 it runs without its master process (one worker), under
# the command in the array NGX_WRAP when one is given.
run_nginx() {
  local dir=$WORK/$1 wrap=()
  mkdir -p "$dir"
  {
    echo "worker_processes $3;"
    if [[ ${NGX_SINGLE:-} == 1 ]]; then echo "master_process off;"; fi
    ngx_common "$dir"
    cat
  } > "$dir/nginx.conf"
  if [[ ${NGX_SINGLE:-} == 1 ]] && declare -p NGX_WRAP &> /dev/null; then wrap=("${NGX_WRAP[@]}"); fi
  taskset -c "$2" "${wrap[@]}" "$NGINX" -c "$dir/nginx.conf" -p "$dir" &
  NGX_PID=$!
  PIDS+=("$NGX_PID")
  wait_http "$4" "$NGX_PID" "nginx ($1)" "${NGX_START_SECONDS:-10}"
}

# The children of a process, on one line.
children_of() {
  local kids
  kids=$(cat /proc/"$1"/task/*/children 2> /dev/null || true)
  [[ -n $kids ]] || kids=$(pgrep -P "$1" || true)
  kids=${kids//$'\n'/ }
  echo "${kids% }"
}

# Processes whose memory counts: the proxy itself, or nginx's workers.
measured_pids() {
  local kids
  kids=$(children_of "$1")
  echo "${kids:-$1}"
}

# A process and its children (nginx: the master and its workers): every
# process whose CPU time counts.
process_group() {
  local kids
  kids=$(children_of "$1")
  echo "$1${kids:+ $kids}"
}

# CPU nanoseconds (time on a processor) of every thread of the given
# processes. The threads live as long as their process, so none of their
# time is lost to an exit between two readings.
cpu_ns() {
  local total=0 pid t
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*/schedstat; do
      total=$((total + $(cut -d' ' -f1 "$t")))
    done
  done
  echo "$total"
}

# Steal: the time the host ran something else while this machine's
# processors had work, from the "cpu" line of /proc/stat (its eighth
# figure, in ticks), as cores over a round. A round whose steal passes
# STEAL_MAX is taken again, at most STEAL_TRIES times in all; the last
# try stands, marked. round_with_steal FUNCTION ARGS... runs one round and
# sets R_STEAL (cores) and R_TRIES.
steal_ticks() { awk '$1 == "cpu" {print $9; exit}' /proc/stat; }
round_with_steal() {
  local s0 s1 t0 t1 key
  local -A saved
  for key in "${!SAMPLES[@]}"; do saved[$key]=${SAMPLES[$key]}; done
  for ((R_TRIES = 1; ; R_TRIES++)); do
    s0=$(steal_ticks) t0=$EPOCHREALTIME
    "$@"
    s1=$(steal_ticks) t1=$EPOCHREALTIME
    R_STEAL=$(awk -v d=$((s1 - s0)) -v hz="$(getconf CLK_TCK)" -v a="$t0" -v b="$t1" \
      'BEGIN {printf "%.3f", d / hz / (b - a)}')
    if awk -v s="$R_STEAL" -v m="$STEAL_MAX" 'BEGIN {exit !(s <= m)}'; then break; fi
    if ((R_TRIES >= STEAL_TRIES)); then
      R_STEAL+="!"
      echo "  steal $R_STEAL cores is over $STEAL_MAX after $R_TRIES tries; this round stands, marked !" >&2
      break
    fi
    echo "  steal $R_STEAL cores is over $STEAL_MAX; the round is taken again" >&2
    SAMPLES=()
    for key in "${!saved[@]}"; do SAMPLES[$key]=${saved[$key]}; done
  done
}

# kb_of FIELD PID...: a /proc status field (VmHWM, VmRSS) summed.
kb_of() {
  local field=$1 total=0 pid v
  shift
  for pid in "$@"; do
    v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$pid/status")
    total=$((total + v))
  done
  echo "$total"
}

# Samples of the rounds: medians are printed, failures summed.
declare -A SAMPLES
sample() { SAMPLES[$1]+="$2 "; }
median() {
  tr ' ' '\n' <<< "${SAMPLES[$1]}" | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
total() { tr ' ' '\n' <<< "${SAMPLES[$1]}" | awk '{n += $1} END {print n + 0}'; }
# What each round gave, in order, for the notes.
rounds() { tr -s ' ' <<< "${SAMPLES[$1]}" | sed 's/ $//; s/ /, /g'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b + 0 > 0 && a != "n/a") printf "%.2f", a / b; else print "n/a"}'; }

# The table: row NAME PROXY NGINX, note TEXT, then print_rows.
ROW_WIDTH=46
ROWS=()
row() { ROWS+=("$(printf "%-${ROW_WIDTH}s %12s %12s %7s" "$1" "$2" "$3" "$(ratio "$2" "$3")")"); }
note() { ROWS+=("  ($*)"); }
print_rows() {
  echo
  printf "%-${ROW_WIDTH}s %12s %12s %7s\n" figure vellgard nginx ratio
  printf '%s\n' "${ROWS[@]}"
  local after
  after=$(cut -d' ' -f1 /proc/loadavg)
  echo "load average (1 min) before $LOAD_BEFORE, after $after on $CORES cores"
  if awk -v a="$LOAD_BEFORE" 'BEGIN {exit !(a > 1)}'; then
    echo "warning: the machine was busy before the run; the figures are noisy" >&2
  fi
}
