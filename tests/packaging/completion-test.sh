#!/usr/bin/env bash
# The bash completion of application-loader-cli, run as bash runs it, in a folder of sample
# files; and it offers exactly the long options that the program's --help lists.
# Usage: completion-test.sh COMPLETION-FILE CLI-PROGRAM
completion=${1:?usage: $0 COMPLETION-FILE CLI-PROGRAM}
cli=$(realpath "${2:?usage: $0 COMPLETION-FILE CLI-PROGRAM}")
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || { echo "bash-completion is missing" >&2; exit 1; }
# shellcheck disable=SC1090
source "$completion"

# complete_line TEXT: the candidates for the last word of "application-loader-cli TEXT", sorted,
# on one line. The words are split as bash splits them: "--simulate=x" is "--simulate" "=" "x",
# and "--simulate=" is "--simulate" "=".
complete_line() {
  COMP_LINE="application-loader-cli $1"
  COMP_POINT=${#COMP_LINE}
  local raw=() word
  read -r -a raw <<<"$COMP_LINE"
  [[ $COMP_LINE == *' ' ]] && raw+=("")
  COMP_WORDS=()
  for word in "${raw[@]}"; do
    if [[ $word == --*=* ]]; then
      COMP_WORDS+=("${word%%=*}" "=")
      [ -n "${word#*=}" ] && COMP_WORDS+=("${word#*=}")
    else
      COMP_WORDS+=("$word")
    fi
  done
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _application_loader_cli application-loader-cli "${COMP_WORDS[COMP_CWORD]}" \
    "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | sed '/^$/d' | paste -sd' ' -
}

cd "$work" || exit 1
touch a.hex B.HEX c.ihex d.json e.txt f.toml
mkdir sub
all_options='--all --backup --bin --check --config --device --erase --help --if-different --info --json --keep --list --log --manifest --patch --quiet --read --read-all --serial --serial-file --serial-start --serial-step --simulate --simulate= --station --timeout --trace --verify --version --wait --wait= --watch'
while IFS='|' read -r name line expected; do
  got=$(complete_line "$line")
  [ "$got" = "$expected" ] || fail "$name: expected '$expected', got '$got'"
done <<EOF_CASES
a file: HEX files and folders||B.HEX a.hex c.ihex sub
options|-|$all_options
options by prefix|--si|--simulate --simulate=
a profile after --simulate=|--simulate=|d.json sub
a profile by prefix|--simulate=d|d.json
a file after the flag --simulate|--simulate |B.HEX a.hex c.ihex sub
any file after --trace|--trace |B.HEX a.hex c.ihex d.json e.txt f.toml sub
any file after --log|--log |B.HEX a.hex c.ihex d.json e.txt f.toml sub
station files after --config|--config |f.toml sub
HEX files after --read|--read |B.HEX a.hex c.ihex sub
a manifest after --manifest|--manifest |d.json sub
nothing for --timeout's seconds|--timeout |
any file after --bin|--bin |B.HEX a.hex c.ihex d.json e.txt f.toml sub
nothing for --patch's bytes|--patch |
nothing for --keep's range|--keep |
HEX files after --backup|--backup |B.HEX a.hex c.ihex sub
nothing after --wait=|--wait=|
a file after the flag --wait|--wait |B.HEX a.hex c.ihex sub
a file after other words|--quiet --simulate=d.json a|a.hex
EOF_CASES

# The options --help names, against those the completion offers.
help_options=$("$cli" --help | grep -oE -- '--[a-z][a-z-]*' | LC_ALL=C sort -u | paste -sd' ' -)
offered=$(complete_line -- | tr ' ' '\n' | sed 's/=$//' | LC_ALL=C sort -u | paste -sd' ' -)
[ "$help_options" = "$offered" ] ||
  fail "--help lists '$help_options', the completion offers '$offered'"

[ $failed = 0 ] && echo "bash completion: all cases pass"
exit $failed
