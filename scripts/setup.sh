#!/usr/bin/env bash
# Installs the build tools and libraries kestrum needs, only those that are missing.
set -euo pipefail

# libtbb-dev serves only as the baseline of the pool micro-benchmarks; the library does not use it.
packages=(g++ cmake ninja-build make libtbb-dev libfmt-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
