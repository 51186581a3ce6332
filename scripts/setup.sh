#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# --fuzz adds clang and its libFuzzer and sanitizer runtimes; other arguments
# name further packages to install along with them.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libssl-dev libasio-dev rapidjson-dev
          libgtest-dev libgmock-dev libbenchmark-dev openssl man-db clang-format
          haproxy curl systemd prometheus)
for arg in "$@"; do
  if [[ $arg == --fuzz ]]; then
    packages+=(clang-14 libclang-rt-14-dev)
  else
    packages+=("$arg")
  fi
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
