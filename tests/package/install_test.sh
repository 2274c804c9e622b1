#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `make install DESTDIR=...` puts exactly the binary, the manual page, the
# bash completion, the README and the licence under the prefix, the manual
# page renders without warnings, and `make uninstall` removes them again.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$(realpath "$1")
build=$(realpath "$2")
work=$(mktemp -d)
manifest=$build/install_manifest.txt
saved=""
if [ -f "$manifest" ]; then
  saved=$work/manifest.saved
  cp "$manifest" "$saved"
fi
cleanup() {
  if [ -n "$saved" ]; then cp "$saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
# A nested make must not try to join the jobserver of a make that ran ctest.
mk() { env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -C "$src" BUILD="$build" "$@"; }

dest=$work/root
mk install DESTDIR="$dest" PREFIX=/usr/local >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "make install"; }

want='usr/local/bin/plumet
usr/local/bin/plumet-server
usr/local/share/bash-completion/completions/plumet
usr/local/share/bash-completion/completions/plumet-server
usr/local/share/doc/plumet/LICENSE
usr/local/share/doc/plumet/README.md
usr/local/share/man/man1/plumet-server.1.gz
usr/local/share/man/man1/plumet.1.gz'
got=$(cd "$dest" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "installed files:"$'\n'"$got"$'\n'"want:"$'\n'"$want"
[ -x "$dest/usr/local/bin/plumet" ] || fail "bin/plumet is not executable"
[ "$("$dest/usr/local/bin/plumet" -version)" = "$("$build/plumet" -version)" ] ||
  fail "installed plumet -version differs from the built one"
listed=$(sed 's|^/||' "$manifest" | LC_ALL=C sort)
[ "$listed" = "$want" ] || fail "install_manifest.txt lists:"$'\n'"$listed"

if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$dest/usr/local/share/man/man1/plumet.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings: $warnings"
  MANWIDTH=80 man -l "$dest/usr/local/share/man/man1/plumet.1.gz" 2>/dev/null | grep -q -- '-send-logs X' ||
    fail "the manual page lacks the option lines"
else
  echo "note: man not found, manual page not rendered"
fi

mk uninstall DESTDIR="$dest" >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log"; fail "make uninstall"; }
left=$(cd "$dest" && find . ! -type d)
[ -z "$left" ] || fail "left after make uninstall: $left"
[ ! -e "$dest/usr/local/share/doc/plumet" ] || fail "make uninstall left share/doc/plumet"
echo "install: the $(echo "$want" | wc -l) files installed and removed again"
