#!/usr/bin/env bash
# Runs the whole benchmark driver at a small size and checks the shape of its report: the
# settings line, 21 group headings with their headers, 91 rows whose columns parse.
set -euo pipefail
exe="$1"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$exe" --rows 2000 --features 8 --repeats 1 --rounds 2 --threads 2 >"$out"

fail() { echo "driver_smoke: $*" >&2; exit 1; }

head -n 1 "$out" | grep -Eqx 'rows=2000 features=8 rounds=2 repeats=1 threads=2' ||
  fail "bad settings line: $(head -n 1 "$out")"
[ "$(sed -n 2p "$out")" = "" ] || fail "no empty line after the settings"

header='case                             s/fit  ms/round      rel   train-metric'
# A row is the name padded to 28 columns (longer names whole), then a fixed-width tail of
# 29 characters, three spaces and the metric; the tail is cut from the right.
awk -v header="$header" '
  function bad(what, line) {
    printf "driver_smoke: bad %s: %s\n", what, line > "/dev/stderr"; failed = 1; exit 1
  }
  function check_row(line,    n, metric, tail, name) {
    n = length(line)
    metric = line
    sub(/.* /, "", metric)
    if (metric !~ /^-?[0-9]+\.[0-9][0-9][0-9][0-9][0-9][0-9]$/ && metric != "NaN") bad("metric", line)
    if (n - length(metric) - 32 < 28) bad("row width", line)
    tail = substr(line, n - length(metric) - 31, 32)
    name = substr(line, 1, n - length(metric) - 32)
    if (name ~ /^ / || name ~ /^$/) bad("name", line)
    if (substr(tail, 1, 1) != " " || substr(tail, 11, 1) != " " || substr(tail, 21, 1) != " ") bad("separators", line)
    if (substr(tail, 29, 4) != "x   ") bad("ratio suffix", line)
    if (substr(tail, 2, 9) !~ /^ *[0-9]+\.[0-9][0-9][0-9]$/) bad("s/fit", line)
    if (substr(tail, 12, 9) !~ /^ *[0-9]+\.[0-9]$/) bad("ms/round", line)
    if (substr(tail, 22, 7) !~ /^ *[0-9]+\.[0-9][0-9]$/) bad("ratio", line)
    return substr(tail, 22, 7)
  }
  NR <= 2 { next }
  /^== .+ ==$/ { if (expect != "" && expect != "heading") bad("heading", $0); groups++; expect = "header"; next }
  expect == "header" { if ($0 != header) bad("header", $0); expect = "first"; next }
  $0 == "" { if (expect == "first") bad("empty group", $0); expect = "heading"; next }
  {
    if (expect == "heading") bad("row outside a group", $0)
    ratio = check_row($0)
    if (expect == "first" && ratio != "   1.00") bad("first row ratio", $0)
    rows++; expect = "row"
  }
  END {
    if (failed) exit 1
    if (groups != 21 || rows != 91) {
      printf "driver_smoke: %d groups, %d rows\n", groups, rows > "/dev/stderr"; exit 1
    }
  }
' "$out"
[ "$(tail -n 1 "$out")" = "" ] || fail "the last group is not closed by an empty line"
