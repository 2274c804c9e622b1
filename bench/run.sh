#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Throughput and memory benchmark of the stream analysis.
#
# Usage: bench/run.sh BUILD_DIR [RUNS]
#
# Generates 50 MB and 500 MB captures in bench/out/ (kept between runs), then
# times, on each, `plumet -i FILE` (when the binary reads captures), the
# analysis driver `analyze_bench FILE`, the parse-only floor `simdjson_floor
# FILE` and `cat FILE`. Each is run RUNS times (default 3) under hyperfine;
# the best wall time and the largest peak RSS are reported. Use a Release
# build.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: bench/run.sh BUILD_DIR [RUNS]}" && pwd)"
runs="${2:-3}"
out="$here/out"
mkdir -p "$out"

for mb in 50 500; do
  if [ ! -s "$out/cap$mb.json" ]; then
    echo "generating $out/cap$mb.json" >&2
    "$build/bench/gen_capture" "$mb" 1 "$out/cap$mb.json"
  fi
done

# plumet takes the git state of its working directory; run everything from an
# empty directory outside any repository so that this costs the same each time.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# Does the binary read captures yet?
probe="$out/probe.json"
printf '{"Action":"pass","Package":"p","Test":"T"}\n' >"$probe"
have_plumet=0
if [ -x "$build/plumet" ] && "$build/plumet" -i "$probe" >/dev/null 2>&1; then
  have_plumet=1
fi

# measure FILE CMD...: prints "wall_s rss_kb": the best wall time of RUNS runs
# (hyperfine, after one warm-up) and the largest peak RSS (/usr/bin/time).
measure() {
  local file="$1"
  shift
  local rss=0 i w m
  hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/h.csv" "$(printf '%q ' "$@")" >/dev/null 2>&1 || true
  w=$(awk -F, 'NR==2{printf "%.3f", $7}' "$work/h.csv")
  for ((i = 0; i < 2; i++)); do
    /usr/bin/time -o "$work/time.txt" -f '%M' "$@" >/dev/null 2>&1 || true
    read -r m <"$work/time.txt"
    if [ "$m" -gt "$rss" ]; then rss="$m"; fi
  done
  echo "$w $rss"
}

printf '%-10s %-16s %9s %9s %11s %9s\n' capture tool wall_s MB_per_s maxRSS_MB RSS/size
declare -A wall tput
for mb in 50 500; do
  f="$out/cap$mb.json"
  size=$(stat -c %s "$f")
  sizemb=$(awk -v s="$size" 'BEGIN{printf "%.1f", s/1048576}')
  tools=(analyze_bench simdjson_floor cat)
  [ "$have_plumet" = 1 ] && tools=(plumet "${tools[@]}")
  for tool in "${tools[@]}"; do
    case "$tool" in
      plumet) r=$(measure "$f" "$build/plumet" -i "$f") ;;
      analyze_bench) r=$(measure "$f" "$build/bench/analyze_bench" "$f") ;;
      simdjson_floor) r=$(measure "$f" "$build/bench/simdjson_floor" "$f") ;;
      cat) r=$(measure "$f" cat "$f") ;;
    esac
    read -r w m <<<"$r"
    wall[$tool.$mb]=$w
    tput[$tool.$mb]=$(awk -v s="$size" -v w="$w" 'BEGIN{ if (w>0) printf "%.0f", s/1048576/w; else print "inf"}')
    printf '%-10s %-16s %9s %9s %11.1f %9.3f\n' "cap$mb ($sizemb MB)" "$tool" "$w" "${tput[$tool.$mb]}" \
      "$(awk -v m="$m" 'BEGIN{print m/1024}')" "$(awk -v m="$m" -v s="$size" 'BEGIN{print m*1024/s}')"
  done
done

echo
main=analyze_bench
[ "$have_plumet" = 1 ] && main=plumet
for mb in 50 500; do
  awk -v a="${wall[$main.$mb]}" -v b="${wall[simdjson_floor.$mb]}" -v mb="$mb" -v t="$main" \
    'BEGIN{ if (b>0) printf "%s / floor wall time at %s MB: %.2fx (target <= 2.0x)\n", t, mb, a/b }'
done
awk -v a="${tput[$main.50]}" -v b="${tput[$main.500]}" -v t="$main" \
  'BEGIN{ if (a>0) printf "%s throughput 500 MB vs 50 MB: %+.1f%% (target within 10%%)\n", t, (b-a)*100/a }'
[ "$have_plumet" = 1 ] || echo "note: $build/plumet does not read captures yet; measured analyze_bench only"
