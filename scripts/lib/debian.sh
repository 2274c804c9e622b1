# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Shared by the scripts that install packages or make Debian chroots; sourced,
# never run. Needs bash.

# Prints the URI of the first apt source on this machine that serves suite $1
# with the main component, from one-line (.list) or deb822 (.sources) files.
debian_find_mirror() {
  local suite=$1 f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v suite="$suite" '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v suite="$suite" 'BEGIN { RS = ""; FS = "\n" }
      $0 !~ /(^|\n)Enabled:[ \t]*no/ {
        uri = ""; suites = ""; comps = ""; types = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { uri = $i; sub(/^URIs:[ \t]*/, "", uri); sub(/[ \t].*/, "", uri) }
          if ($i ~ /^Types:/) types = " " $i " "
          if ($i ~ /^Suites:/) suites = " " $i " "
          if ($i ~ /^Components:/) comps = " " $i " "
        }
        if (uri != "" && types ~ / deb / && suites ~ (" " suite " ") && comps ~ / main /) { print uri; exit }
      }' "$f"
  done
}

# The codename of the running Debian release (bookworm, trixie, ...), or
# nothing on another system.
debian_codename() {
  [ -r /etc/os-release ] || return 0
  (
    . /etc/os-release
    [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}"
  )
}
