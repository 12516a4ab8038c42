#!/usr/bin/env bash
# Keeps the file-scope names of the test sources unique within each test executable (tests/*.cpp,
# and each folder tests/<folder>/ with its subfolders): batched builds compile neighbouring test
# files as one translation unit, where two helpers of one name become overloads, and a call can
# bind to the neighbour's. Prints every name that two files declare; fails if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Reads clang-format's layout: a file-scope declaration starts in column 0, continuation lines and
# everything inside a body are indented. Using-declarations name one shared entity and operators
# are overloaded by design, so neither counts.
names_of() {
  awk '
    {
      line = $0
      gsub(/\[\[[^]]*\]\] */, "", line)
      if (line !~ /^[A-Za-z_]/) next
      if (line ~ /^(namespace|using [A-Za-z_:]+;|template|static_assert|TEST|INSTANTIATE)/) next
      if (line ~ /^[A-Z_0-9]+\(/ || line ~ /operator/) next
      if (match(line, /^(struct|class|enum class|enum|union) [A-Za-z_][A-Za-z_0-9]*/)) {
        n = split(substr(line, RSTART, RLENGTH), words, " ")
        name = words[n]
      } else if (match(line, /^using [A-Za-z_][A-Za-z_0-9]* =/)) {
        split(line, words, " ")
        name = words[2]
      } else {
        head = line
        paren = index(head, "("); equal = index(head, "=")
        if (paren > 0 && (equal == 0 || paren < equal)) head = substr(head, 1, paren - 1)
        else if (equal > 0) head = substr(head, 1, equal - 1)
        sub(/[[{;].*$/, "", head)
        sub(/[[:space:]]+$/, "", head)
        if (!match(head, /[A-Za-z_][A-Za-z_0-9:]*$/)) next
        name = substr(head, RSTART, RLENGTH)
        if (name ~ /::/) next  # a member defined outside its class, or a specialisation
      }
      print name "\t" FILENAME
    }' "$@"
}

failed=0
check_group() {
  local label="$1"
  shift
  [ "$#" -gt 0 ] || return 0
  local clashes
  clashes="$(names_of "$@" | sort -u | awk -F '\t' -v label="$label" '
    { files[$1] = files[$1] " " $2; count[$1]++ }
    END { for (n in count) if (count[n] > 1) print label ": " n " in" files[n] }' | sort)"
  if [ -n "$clashes" ]; then
    printf '%s\n' "$clashes"
    failed=1
  fi
}

mapfile -t core < <(find tests -maxdepth 1 -name '*.cpp' | sort)
check_group tests "${core[@]}"
for dir in tests/*/; do
  folder="$(basename "$dir")"
  [ "$folder" = fixtures ] && continue
  mapfile -t files < <(find "$dir" -name '*.cpp' | sort)
  check_group "tests/$folder" "${files[@]}"
done
if [ "$failed" -ne 0 ]; then
  echo "file-scope names of test sources must be unique within a test executable's folder"
  exit 1
fi
