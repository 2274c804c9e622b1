#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from the built binary (cpack on the build
# directory), unpacks it and runs what it holds: plumet -version and -h, the
# manual page, the bash completion; checks the control fields and, where
# lintian is installed, that lintian finds no error.
#   deb_test.sh BUILD_DIR
# Exits 77 (skipped) when the Debian packaging tools are missing.
set -uo pipefail
build=$(realpath "$1")
for tool in dpkg-deb dpkg-shlibdeps cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not found (scripts/install-deps installs it)"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
version=$("$build/plumet" -version | sed -n '1s/^plumet version //p')
[ -n "$version" ] || fail "the built plumet shows no release version"
deb=$work/out/plumet_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = plumet ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), plumet -version: $version"
[ "$(field Section)" = devel ] || fail "Section: $(field Section)"
[ "$(field Recommends)" = "golang-go, git" ] || fail "Recommends: $(field Recommends)"
depends=$(field Depends)
for dep in libcurl4 libc6 libstdc++6 zlib1g libfmt libsimdjson; do
  [[ ", $depends" == *", $dep"* ]] || fail "Depends lacks $dep: $depends"
done
# The dependencies are this system's packages: each one is installed here or
# provided by an installed one, and libcurl's is the package that holds
# libcurl.so.4 here (libcurl4 on Debian 12, libcurl4t64 on Debian 13).
provided=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n${db:Status-Abbrev} ${Provides}\n' |
  awk '$1 == "ii" { $1 = ""; print }' | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
while IFS= read -r name; do
  [ -n "$name" ] || continue
  grep -qxF "$name" <<<"$provided" || fail "Depends names $name, which this system does not have: $depends"
done < <(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ :].*//')
curl_lib=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)/libcurl.so.4
if [ -e "$curl_lib" ]; then
  curl_pkg=$(dpkg-query -S "$(realpath "$curl_lib")" 2>/dev/null | sed -n '1s/[:,].*//p')
  [ -z "$curl_pkg" ] || [[ ", $depends," == *", $curl_pkg (>= 7.80.0),"* ]] ||
    fail "Depends has no $curl_pkg (>= 7.80.0), the package of $curl_lib: $depends"
fi

root=$work/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
[ "$("$root/usr/bin/plumet" -version)" = "$("$build/plumet" -version)" ] ||
  fail "unpacked plumet -version differs from the built one"
"$root/usr/bin/plumet" -h >"$work/usage" || fail "unpacked plumet -h exits non-zero"
cmp -s "$work/usage" <("$build/plumet" -h) || fail "unpacked plumet -h differs from the built one"
for f in usr/share/man/man1/plumet.1.gz usr/share/bash-completion/completions/plumet \
  usr/share/doc/plumet/copyright usr/share/doc/plumet/changelog.gz \
  usr/share/doc/plumet/README.md usr/share/doc/plumet/LICENSE; do
  [ -f "$root/$f" ] || fail "the package has no /$f"
done
completion=$(bash -c 'source "$1" && complete -p plumet' _ "$root/usr/share/bash-completion/completions/plumet") ||
  fail "sourcing the completion"
[ "$completion" = "complete -F _plumet plumet" ] || fail "complete -p plumet: $completion"

if command -v lintian >/dev/null; then
  lintian "$deb" >"$work/lintian.log" 2>&1
  if grep -q '^E: ' "$work/lintian.log"; then
    cat "$work/lintian.log"
    fail "lintian reports errors"
  fi
  grep '^[WE]: ' "$work/lintian.log"
else
  echo "note: lintian not found, package not linted"
fi
echo "deb: $(basename "$deb") built, unpacked and run"
