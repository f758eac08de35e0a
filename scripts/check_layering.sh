#!/usr/bin/env bash
# Fails when a file under src/ includes a header against the layering of
# the tree: scripts/check_layering.sh (run by CI before it builds).
#
# The system's own folders, each above the ones it may include:
#   main > server > pipeline > intent > llm > error > config, types
# (config and types are side by side and include neither each other nor
# anything above). Every system folder may include the platform; nothing in
# src/platform/ includes a system folder. Inside the platform: text and dirs
# include no other platform folder; io, json and log only text; net (what
# both sides share) only log and text; net/server and net/client also net,
# and never each other. platform/result.hpp is for everyone.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case $1 in
    config | types) echo 1 ;;
    error) echo 2 ;;
    llm) echo 3 ;;
    intent) echo 4 ;;
    pipeline) echo 5 ;;
    server) echo 6 ;;
    main) echo 7 ;;
    *) echo 0 ;;
  esac
}

# The platform folders each platform folder may include besides itself.
platform_allows() {
  case $1 in
    platform/net/server | platform/net/client) echo "platform/net platform/log platform/text" ;;
    platform/net) echo "platform/log platform/text" ;;
    platform/io | platform/json | platform/log) echo "platform/text" ;;
    *) echo "" ;;
  esac
}

# The folder a path under src/ (or an include path) belongs to: the first
# component, the platform's folders by their second, net's rooms by their
# third; "platform" alone for a file at the platform's top.
module_of() {
  local path=$1
  IFS=/ read -r first second third rest <<<"$path"
  if [[ $first != platform ]]; then
    echo "$first"
  elif [[ -z ${third:-} ]]; then
    echo platform
  elif [[ $second == net && -n ${rest:-} && ($third == server || $third == client) ]]; then
    echo "platform/net/$third"
  else
    echo "platform/$second"
  fi
}

violations=0
while IFS= read -r file; do
  from=$(module_of "${file#src/}")
  while IFS= read -r included; do
    to=$(module_of "$included")
    [[ $to == "$from" || $to == platform ]] && continue
    ok=0
    if [[ $from == platform/* ]]; then
      [[ $to == platform/* && " $(platform_allows "$from") " == *" $to "* ]] && ok=1
    elif [[ $to == platform/* ]]; then
      ok=1
    elif (($(rank "$to") > 0 && $(rank "$to") < $(rank "$from"))); then
      ok=1
    fi
    if ((!ok)); then
      echo "$file: includes \"$included\": $from may not include $to" >&2
      violations=$((violations + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.cpp' -o -name '*.hpp' | sort)

if ((violations)); then
  echo "layering: $violations include(s) against the arrows" >&2
  exit 1
fi
echo "layering: every include follows the arrows"
