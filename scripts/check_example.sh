#!/usr/bin/env bash
# Builds and runs examples/train_in_memory.cpp from outside the tree, the two ways a program of
# one's own uses kestrum: as a subproject, and through find_package after an install. The install
# comes from the kestrum build directory given as the argument (configured at the top level),
# else from a build of its own.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="${JOBS:-$(nproc)}"

# project_dir "how kestrum is found": a throw-away project around the example.
make_project() {
  mkdir -p "$1"
  cat >"$1/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(kestrum_example LANGUAGES CXX)
$2
add_executable(train_in_memory "$repo/examples/train_in_memory.cpp")
target_link_libraries(train_in_memory PRIVATE kestrum::kestrum)
# Many projects build with these; the public headers must not warn under them.
target_compile_options(train_in_memory PRIVATE -Wall -Wextra -Wshadow -Werror)
CMAKE
}

run_example() {
  local out
  out="$("$1/train_in_memory" 2>/dev/null)"
  printf '%s\n' "$out"
  grep -q '^\[0\] train-rmse=[0-9.]* valid-rmse=[0-9.]*$' <<<"$out" ||
    { echo "check_example: no evaluation history in the output" >&2; exit 1; }
  [ "$(grep -c '^row [0-9]*: margin' <<<"$out")" -eq 4 ] ||
    { echo "check_example: no margins of the new rows in the output" >&2; exit 1; }
}

echo "== as a subproject"
make_project "$work/sub" "add_subdirectory(\"$repo\" kestrum)"
# The caller's build type, whatever it is, is what the library is built with; Debug compiles fastest.
cmake -S "$work/sub" -B "$work/sub/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$work/sub/build" -j "$jobs" >/dev/null
# A subproject builds the library alone: none of kestrum's tests, benchmarks or driver.
if [ -n "$(find "$work/sub/build" -name 'kestrum_*_tests' -o -name 'kestrum-bench' | head -n 1)" ]; then
  echo "check_example: the subproject built kestrum's own tests or driver" >&2; exit 1
fi
run_example "$work/sub/build"
# Nor does the parent's install carry kestrum along.
mkdir -p "$work/sub/prefix"
cmake --install "$work/sub/build" --prefix "$work/sub/prefix" >/dev/null
if [ -n "$(find "$work/sub/prefix" -name '*kestrum*' | head -n 1)" ]; then
  echo "check_example: the subproject's install put kestrum in the parent's prefix" >&2; exit 1
fi

echo "== installed, through find_package"
lib="${1:-}"
if [ -z "$lib" ]; then
  lib="$work/lib"
  cmake -S "$repo" -B "$lib" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BUILD_TESTS=OFF \
    -DKESTRUM_BUILD_DRIVER=OFF -DKESTRUM_MICROBENCH=OFF >/dev/null
fi
cmake --build "$lib" -j "$jobs" --target kestrum >/dev/null
cmake --install "$lib" --prefix "$work/prefix" >/dev/null
make_project "$work/pkg" "find_package(kestrum 0.1 CONFIG REQUIRED)"
cmake -S "$work/pkg" -B "$work/pkg/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/pkg/build" -j "$jobs" >/dev/null
run_example "$work/pkg/build"
# Installed headers sit under kestrum/ only.
if [ -n "$(find "$work/prefix/include" -mindepth 1 -maxdepth 1 ! -name kestrum)" ]; then
  echo "check_example: the install put headers outside include/kestrum" >&2; exit 1
fi
echo "check_example: both ways built and ran"
