#!/usr/bin/env bash
# The benchmark driver's stops: each refusal on standard error with a failure status and nothing
# on standard output; a failed fit keeps the lines printed before it.
set -uo pipefail
exe="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0

# expect_stop "stderr text" "expected stdout" args...
expect_stop() {
  local want_err="$1" want_out="$2"
  shift 2
  "$exe" "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "driver_errors: '$*' exited with 0" >&2; status=1
  fi
  if ! grep -qF -- "$want_err" "$tmp/err"; then
    echo "driver_errors: '$*' printed '$(cat "$tmp/err")', wanted '$want_err'" >&2; status=1
  fi
  if [ "$(cat "$tmp/out")" != "$want_out" ]; then
    echo "driver_errors: '$*' wrote to standard output: $(cat "$tmp/out")" >&2; status=1
  fi
}

expect_stop '--rows needs a value' '' --rows
expect_stop 'unknown argument `--rows=5`' '' --rows=5
expect_stop 'unknown argument `--bogus`' '' --rows 10 --bogus
expect_stop 'invalid value `--features` for --rows: invalid digit' '' --rows --features
expect_stop 'invalid value `4294967296` for --rounds: number too large' '' --rounds 4294967296
expect_stop '--features must be at least 1, got 0' '' --features 0

# Data sets that cannot be allocated: more cells than memory and swap hold are refused before
# anything is allocated; an allocation that fails (here under an address-space limit) stops the
# same way instead of aborting. Sanitizer builds reserve more address space than any such limit.
expect_stop 'cells do not fit in memory' '' --rows 1000000000 --features 1000
if ! grep -qaE '__(a|t)san_init' "$exe"; then
  (ulimit -v 1500000; expect_stop 'the data sets do not fit in memory' '' \
    --rows 50000000 --features 4 --filter none; exit $status) || status=1
fi

header='case                             s/fit  ms/round      rel   train-metric'
# A thread count no machine can have (-1 wrapped around) is refused by the first fit; one the
# kernel's thread limit refuses stops the first fit that needs its pool.
expect_stop 'InvalidParameter { name: "nthread", reason: "must be <= 4194304, got 4294967295' \
  "$(printf 'rows=100 features=4 rounds=10 repeats=3 threads=4294967295\n\n== max_bin ==\n%s' \
    "$header")" \
  --rows 100 --features 4 --threads 4294967295 --filter max_bin
if [ "$(cat /proc/sys/kernel/threads-max)" -lt 4194304 ]; then
  expect_stop 'thread pool creation cannot fail with a valid thread count' \
    "$(printf 'rows=100 features=4 rounds=10 repeats=3 threads=4194304\n\n== max_bin ==\n%s' \
      "$header")" \
    --rows 100 --features 4 --threads 4194304 --filter max_bin
fi

# --rounds 0 is refused by the first fit, after its group's heading and header.
settings="rows=100 features=4 rounds=0 repeats=3 threads=2"
expect_stop 'InvalidParameter { name: "num_boost_round", reason: "must be >= 1" }' \
  "$(printf '%s\n\n== max_bin ==\n%s' "$settings" "$header")" \
  --rows 100 --features 4 --rounds 0 --threads 2 --filter max_bin

# A filter that matches no group prints only the settings line and the empty line.
"$exe" --rows 50 --features 3 --threads 1 --filter MAX >"$tmp/out" 2>"$tmp/err" || {
  echo "driver_errors: an unmatched filter failed: $(cat "$tmp/err")" >&2; status=1; }
if ! printf 'rows=50 features=3 rounds=10 repeats=3 threads=1\n\n' | cmp -s - "$tmp/out"; then
  echo "driver_errors: unmatched filter printed: $(cat "$tmp/out")" >&2; status=1
fi
exit $status
