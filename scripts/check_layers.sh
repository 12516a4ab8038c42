#!/usr/bin/env bash
# Keeps the includes of src/ pointing down the layers. A unit is a folder of src/kestrum/, a root
# file of it (both its .h and .cpp) or src/bin/; a file may include its own unit and the units of
# lower layers, never a peer of its own layer or anything above. Prints every include against the
# order, with file and line, and every pair of units that include each other; fails if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Lowest layer first. A name ending in / is a folder (tree/hist/ is a unit of its own); any other
# name is a root file of src/kestrum/ without its extension.
layers=(
  "algorithm fatal index_range not_printable stderr_sink"
  "text_scan"
  "text"
  "error"
  "cpu_limits sync"
  "threading rng simd_level"
  "context"
  "parameters/"
  "data/"
  "stats/"
  "metric/"
  "objective/"
  "tree/"
  "tree/hist/ tree/exact/"
  "predictor/"
  "gbm/ linear/"
  "booster"
  "learner early_stopping warnings eval_margins"
  "api_eval_prediction"
  "api"
  "kestrum"
  "bin/"
)

grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<](kestrum|bin)/' src |
  awk -v table="$(printf '%s\n' "${layers[@]}")" '
    BEGIN {
      n = split(table, rows, "\n")
      for (i = 1; i <= n; i++) {
        m = split(rows[i], names, " ")
        for (j = 1; j <= m; j++) {
          layer[names[j]] = i
          if (names[j] ~ /\/$/) folders[++nfolders] = names[j]
        }
      }
      # Longest folder first, so that tree/hist/ wins over tree/.
      for (i = 1; i <= nfolders; i++)
        for (j = i + 1; j <= nfolders; j++)
          if (length(folders[j]) > length(folders[i])) {
            t = folders[i]; folders[i] = folders[j]; folders[j] = t
          }
      failed = 0
    }
    # The unit of a path below src/ ("kestrum/tree/model.h", "bin/cases.cpp").
    function unit_of(path,    rest, i) {
      if (path ~ /^bin\//) return "bin/"
      rest = path
      sub(/^kestrum\//, "", rest)
      for (i = 1; i <= nfolders; i++)
        if (index(rest, folders[i]) == 1) return folders[i]
      if (rest !~ /\//) {
        sub(/\.(h|cpp)$/, "", rest)
        return rest
      }
      return "?" rest
    }
    function complain(where, text) {
      print where ": " text
      failed = 1
    }
    {
      # grep prints file:line:text; file names under src/ hold no colon.
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      target = rest
      sub(/^[^"<]*["<]/, "", target)
      sub(/[">].*$/, "", target)
      path = file; sub(/^src\//, "", path)
      from = unit_of(path); to = unit_of(target)
      where = file ":" line
      if (!(from in layer)) { complain(where, "unit " from " of this file is not in the layer table"); next }
      if (!(to in layer)) { complain(where, "unit " to " of " target " is not in the layer table"); next }
      if (from == to) next
      edge[from SUBSEP to] = 1
      if (layer[to] == layer[from]) {
        complain(where, from " includes " target ": " to " is a peer in the same layer")
      } else if (layer[to] > layer[from]) {
        complain(where, from " includes " target ": " to " is a higher layer")
      }
    }
    END {
      for (e in edge) {
        split(e, ends, SUBSEP)
        if (ends[1] < ends[2] && ((ends[2] SUBSEP ends[1]) in edge))
          complain("src", ends[1] " and " ends[2] " include each other")
      }
      if (failed) {
        print "includes must point down the layers; the order is in scripts/check_layers.sh"
        exit 1
      }
    }'
