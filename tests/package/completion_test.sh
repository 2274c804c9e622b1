#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The generated bash completion against the option table of the binary it was
# made from: every option is offered in both dash forms, values complete by
# the option's kind, and arguments for go test complete to file names. Runs
# once with plain bash and once with the bash-completion library loaded.
#   completion_test.sh COMPLETION_FILE PLUMET_BINARY
set -uo pipefail
completion=$(realpath "$1")
bin=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir sub
touch out.csv run.json.gz

mapfile -t names < <("$bin" -h | sed -n 's/^-\([^ \t]*\) [^ \t]*\t.*/\1/p')
if [ ${#names[@]} -lt 10 ]; then
  echo "FAIL: could not read the option table from $bin -h"
  exit 1
fi
single=$(printf -- '-%s\n' "${names[@]}" h help | sort | tr '\n' ' ')
double=$(printf -- '--%s\n' "${names[@]}" h help | sort | tr '\n' ' ')

run_cases() {
  local mode=$1 failures=0
  # shellcheck disable=SC1090
  source "$completion"
  check() {
    local want=$1 got
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _plumet 2>/dev/null
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
    if [ "$got" != "$want" ]; then
      echo "FAIL ($mode): words [$*]: got [$got], want [$want]"
      failures=$((failures + 1))
    fi
  }
  local files='out.csv run.json.gz sub '
  check "$single" plumet -
  check "$double" plumet --
  check '--csv-out ' plumet --csv
  check '-progress ' plumet -progr
  # bool values, after "=" in both word splittings
  check 'false true ' plumet -progress =
  check 'true ' plumet --igz = t
  check '-insecure-ssl=false ' plumet -insecure-ssl=f
  # a bool option takes no next word: go test arguments follow
  check "$files" plumet -progress ''
  # choices
  check 'always error never ' plumet -send-logs ''
  check 'error ' plumet --send-logs = e
  # path options complete to file names, in every form
  check 'run.json.gz ' plumet -csv-out r
  check "$files" plumet -i ''
  check "$files" plumet --plumet-conf = ''
  check "$files" plumet -json-out =
  check "$files" plumet -copy-out ''
  # string options that are no path get no suggestions
  check '' plumet -token ''
  check '' plumet -post-url = ''
  check '' plumet -backtest-one ''
  check '' plumet -init ''
  # go test arguments: file names; after "--" nothing is an option of plumet
  check "$files" plumet -run TestX ''
  check 'run.json.gz ' plumet -count=1 r
  check '' plumet -- -prog
  check 'run.json.gz ' plumet -progress -- r
  # a "--" that is a string option's value ends nothing
  check '-progress ' plumet -csv-out -- -progr
  check '-progress ' plumet -csv-out = -- -progr
  complete -p plumet >/dev/null || {
    echo "FAIL ($mode): complete -p plumet finds no completion"
    failures=$((failures + 1))
  }
  return "$failures"
}

status=0
( run_cases plain ) || status=1
for lib in /usr/share/bash-completion/bash_completion; do
  if [ -r "$lib" ]; then
    # shellcheck disable=SC1090
    ( source "$lib" && run_cases bash-completion ) || status=1
  else
    echo "note: $lib not found, checked with plain bash only"
  fi
done
[ $status -eq 0 ] && echo "completion: all cases passed"
exit $status
