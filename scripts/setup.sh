#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libyaml-dev libicu-dev libfmt-dev
  libexpected-dev curl nghttp2-client openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
