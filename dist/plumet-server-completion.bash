# SPDX-License-Identifier: MIT
# bash completion for plumet-server: its commands and options.
_plumet_server() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local opts="-db -listen -read-token -public-read -base-url -max-body -keep-runs -keep-days
    -keep-log-days -max-log -prune-every -label -verbose -jsonlog -version -h"
  case "$prev" in
    -db | -listen | -read-token | -base-url | -max-body | -keep-runs | -keep-days | \
      -keep-log-days | -max-log | -prune-every | -label)
      return 0
      ;;
    project) COMPREPLY=($(compgen -W "add list" -- "$cur")); return 0 ;;
    token) COMPREPLY=($(compgen -W "add list revoke" -- "$cur")); return 0 ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    local w
    for w in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
      case "$w" in serve | project | token | prune) return 0 ;; esac
    done
    COMPREPLY=($(compgen -W "serve project token prune" -- "$cur"))
  fi
}
complete -F _plumet_server plumet-server
