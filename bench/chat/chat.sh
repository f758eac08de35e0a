# What bench/chat/run.sh and bench/chat/profile.sh share: the request
# body, the fake upstream, the proxy on the default configuration, nginx as
# a reverse proxy, and the load generator. Sourced after common.sh's
# bench_setup, with the ports of the caller set; not run.
#
# VG_WRAP and NGX_WRAP (arrays, empty by default) name a command that the
# proxy or the reverse-proxy nginx runs under (a profiler); NGX_SINGLE=1
# runs that nginx without its master process, as one worker.

declare -p VG_WRAP &> /dev/null || VG_WRAP=()
# ---- request bodies and wrk scripts

# A conversation; the newest user turn asks to run something (a shell
# intent for the keyword classifier) and holds no keyword of another intent.
SYSTEM_TEXT="You are a coding assistant working inside the user's repository. Answer briefly, show complete code blocks, keep the project's formatting and naming, and prefer the helpers the project already has over new dependencies."
USER_1="The list reader in src/config/reader.cpp accepts a comma right before the closing bracket, so [1, 2,] reads as two items. Where does that happen, and what would it take to refuse it with the position of the comma?"
ASSISTANT_1="It happens in read_sequence(): the loop reads an item, then takes a comma or the closing bracket, and after a comma it goes straight back to reading an item, where the bracket simply ends the list. Remembering where the last comma was and refusing a bracket that comes right after it gives the position you want; the message can follow the other syntax texts of that file."
USER_2="Yes, make that change in read_sequence() with a case for it in the reader's table of cases, then run the unit tests of the config module and tell me what they print."
BODY="{\"messages\":[{\"role\":\"system\",\"content\":\"$SYSTEM_TEXT\"},{\"role\":\"user\",\"content\":\"$USER_1\"},{\"role\":\"assistant\",\"content\":\"$ASSISTANT_1\"},{\"role\":\"user\",\"content\":\"$USER_2\"}],\"model\":\"gpt-x\",\"max_tokens\":1024,\"temperature\":0.2,\"top_p\":0.95,\"user\":\"user-7f3a9c2e\"}"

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
# The classifier port's log lines so far.
class_requests() { wc -l < "$CLASS_LOG"; }

# fixed_server PORT ID TEXT [DIRECTIVE]: a server block of the upstream that
# answers a POST to the chat path with completion ID TEXT; DIRECTIVE is added
# to the block.
fixed_server() {
  cat << EOF
  server {
    listen 127.0.0.1:$1;
    ${4:-}
    location = /v1/chat/completions {
      default_type application/json;
      if (\$request_method != POST) { return 405; }
      return 200 '$(completion "$2" "$3")';
    }
  }
EOF
}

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
$(fixed_server "$P_REMOTE" r ok)
$(fixed_server "$P_LOCAL" l ok)
$(fixed_server "$P_CLASS" c "$verdict" "access_log $CLASS_LOG;")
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

# config_from_default FILE PORT REMOTE_PORT LOCAL_PORT LEVEL [no-fast-local]:
# config/default.yaml with the proxy's address, the two services' addresses
# and the log level set, and for the routed proxy no fast-local intents.
# Each change must find its line.
config_from_default() {
  local file=$1 port=$2 remote=$3 local_port=$4 level=$5 routed=${6:-}
  local edits=(
    "s|^  bind: \"127.0.0.1:8080\"$|  bind: \"127.0.0.1:$port\"|"
    "s|^  upstream-url: \"https://api.openai.com/v1\"$|  upstream-url: \"http://127.0.0.1:$remote/v1\"|"
    "s|^  endpoint: \"http://127.0.0.1:8081/v1/chat/completions\"$|  endpoint: \"http://127.0.0.1:$local_port/v1/chat/completions\"|"
    "s|^  level: \"info\"$|  level: \"$level\"|"
  )
  [[ -n $routed ]] && edits+=("s|^  fast-local-intents: \[\"SHELL\", \"META\"\]$|  fast-local-intents: []|")
  cp "$DEFAULT_YAML" "$file"
  local edit
  for edit in "${edits[@]}"; do
    sed -i "$edit" "$file"
  done
  if ! grep -q "^  bind: \"127.0.0.1:$port\"$" "$file" ||
    ! grep -q "^  upstream-url: \"http://127.0.0.1:$remote/v1\"$" "$file" ||
    ! grep -q "^  endpoint: \"http://127.0.0.1:$local_port/v1/chat/completions\"$" "$file" ||
    ! grep -q "^  level: \"$level\"$" "$file"; then
    fail "config/default.yaml no longer has the lines this bench changes"
  fi
  if [[ -n $routed ]]; then grep -q '^  fast-local-intents: \[\]$' "$file" || fail "no fast-local-intents line to change"; fi
}

# The files that take log output: each emptied after every run.
LOGS=()
empty_logs() {
  local f
  for f in "${LOGS[@]}"; do : > "$f"; done
}

# start_vellgard PORT REMOTE_PORT LOCAL_PORT LEVEL CPUS [no-fast-local]: the
# proxy on the default configuration, its console appended to a file; sets
# VG_PID.
start_vellgard() {
  local port=$1 conf=$WORK/vellgard-$1.yaml log=$WORK/vellgard-$1.log
  config_from_default "$conf" "$port" "$2" "$3" "$4" "${6:-}"
  LOGS+=("$log")
  NO_COLOR=1 taskset -c "$5" "${VG_WRAP[@]}" "$BIN" -c "$conf" >> "$log" 2>&1 &
  VG_PID=$!
  PIDS+=("$VG_PID")
  wait_http "http://127.0.0.1:$port/health" "$VG_PID" "vellgard (port $port, log $log)" "${VG_START_SECONDS:-10}"
}

# start_nginx_proxy NAME CPUS WORKERS UPSTREAM_PORT OFF_PORT LOGGED_PORT:
# one nginx, on OFF_PORT without an access log and on LOGGED_PORT with a
# buffered one in its default format; sets NP_PID.
start_nginx_proxy() {
  local dir=$WORK/$1
  LOGS+=("$dir/access.log")
  run_nginx "$1" "$2" "$3" "http://127.0.0.1:$5/ready" << EOF
http {
  access_log off;
  keepalive_requests 1000000;
  upstream chat {
    server 127.0.0.1:$4;
    keepalive 64;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$5;
    location = /ready { return 204; }
    location / {
      proxy_pass http://chat;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
  server {
    listen 127.0.0.1:$6;
    access_log $dir/access.log combined buffer=64k flush=1s;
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
  empty_logs
}

# measure_cpu LUA PORT PID: 64 connections; sets W_* and CPU_US (CPU time per
# request, microseconds, of every thread of the process and its children).
measure_cpu() {
  local lua=$1 port=$2 pids t0 t1
  read -r -a pids <<< "$(process_group "$3")"
  t0=$(cpu_ns "${pids[@]}")
  run_wrk "$lua" "$port" $CONNECTIONS "$N_LOAD"
  t1=$(cpu_ns "${pids[@]}")
  CPU_US=$(awk -v d=$((t1 - t0)) -v n="$W_REQS" 'BEGIN {printf "%.1f", d / 1000 / n}')
}

sub_us() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a - b}'; }

