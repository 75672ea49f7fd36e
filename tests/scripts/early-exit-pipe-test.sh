#!/usr/bin/env bash
# In our shell scripts under pipefail, no pipe ends in grep -q: grep stops at its first match,
# and the command before it, still writing, dies of SIGPIPE and fails the pipe, on a busy machine
# only (the installed manual page's check failed so, about once in twenty runs on one core).
# Such a text is read whole first ($(...), a here-string) or compared whole.
# The matcher runs first over a table of lines, then over every *.sh of the tree.
#   early-exit-pipe-test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "${1:?usage: $0 SOURCE_DIR}")
failed=0

# A pipe (not ||) into grep whose options, in any order, include -q, --quiet or --silent.
pattern='(^|[^|])\|&?[[:space:]]*(command[[:space:]]+)?grep([[:space:]]+-[^[:space:]]+)*[[:space:]]+(-[[:alpha:]]*q[[:alpha:]]*|--quiet|--silent)([[:space:]]|$)'
flagged() { grep -Eq -- "$pattern" <<<"$1"; }

while IFS='|' read -r want line; do
  [ -n "$want" ] || continue
  if flagged "$line"; then got=flagged; else got=passes; fi
  if [ "$got" != "$want" ]; then
    echo "FAIL the matcher: '$line' $got, expected $want"
    failed=1
  fi
done <<'EOF'
flagged|zcat "$file" | grep -q "^\.TH" || fail
flagged|a|grep -q x
flagged|x | grep -E -q 'y'
flagged|x | grep -Fxq 'y'
flagged|x |& grep --quiet y
flagged|x | command grep --silent y
passes|grep -q x "$file"
passes|grep -q x <<<"$text"
passes|run || grep -q x file
passes|x | grep -c y
passes|x | grep -v '^#' | sort
EOF

# Each script that turns pipefail on, its comment lines left out.
while IFS= read -r -d '' script; do
  grep -q 'pipefail' "$script" || continue
  [ "$script" -ef "$0" ] && continue
  while IFS= read -r hit; do
    echo "FAIL ${script#"$source_dir"/}:${hit%%:*}: a pipe into grep -q under pipefail: ${hit#*:}"
    failed=1
  done < <(grep -nE -- "$pattern" "$script" | grep -vE '^[0-9]+:[[:space:]]*#' || true)
done < <(find "$source_dir" -path "$source_dir/build" -prune -o -path '*/node_modules' -prune -o \
  -name '*.sh' -type f -print0)

[ "$failed" = 0 ] && echo "no pipe into grep -q under pipefail"
exit "$failed"
