#!/usr/bin/env bash
# Installs what is missing, builds, and runs the proxy on config/default.yaml.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
exec build/src/vellgard -c config/default.yaml "$@"
