#!/usr/bin/env bash
# Installs the build tools and libraries kestrum needs, only those that are missing. With the
# argument `aarch64` it also installs what the 64-bit ARM cross-build and its qemu test run need.
set -euo pipefail

target="${1:-}"
case "$target" in
  "" | aarch64) ;;
  *)
    echo "usage: $0 [aarch64]" >&2
    exit 2
    ;;
esac

# libtbb-dev serves only as the baseline of the pool micro-benchmarks; the library does not use it.
packages=(g++ cmake ninja-build make libtbb-dev libfmt-dev libgtest-dev libbenchmark-dev)
# The arm64 libraries come through multiarch; their headers are the ones the host packages have.
cross_packages=(g++-aarch64-linux-gnu qemu-user libfmt-dev:arm64 libgtest-dev:arm64)
if [ "$target" = aarch64 ]; then packages+=("${cross_packages[@]}"); fi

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
  # The package lists name arm64 packages only once the architecture is known, so it is added
  # before the update.
  if [ "$target" = aarch64 ] && [ "$(dpkg --print-architecture)" != arm64 ] &&
    ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
