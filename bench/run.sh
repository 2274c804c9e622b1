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
# the best wall time and the largest peak RSS are reported. Then, on the
# 500 MB capture, the cost of the summary files: `plumet -i FILE` against the
# same run writing the CSV and JSON summaries (-csv-out/-json-out), plain and
# gzipped, to files in a scratch directory. Use a Release build.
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

# Output overhead: the same 500 MB run with the CSV and JSON summaries written
# plain and gzipped. The three are timed together, so that they see the same
# machine. The gzip case is bounded by zlib's level-6 deflate: its extra time
# is shown as MB of summary (before compression) per second, next to the rate
# of a level-6 deflate of the same bytes.
[ "$have_plumet" = 1 ] || exit 0
echo
f="$out/cap500.json"
o="$work/outs"
mkdir -p "$o"
hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/o.csv" \
  "$(printf '%q ' "$build/plumet" -i "$f")" \
  "$(printf '%q ' "$build/plumet" -i "$f" -csv-out "$o/OUT.csv" -json-out "$o/OUT.json")" \
  "$(printf '%q ' "$build/plumet" -i "$f" -csv-out "$o/OUT.csv.gz" -json-out "$o/OUT.json.gz")" \
  >/dev/null 2>&1 || true
# hyperfine's CSV holds the mean; take the best (min, column 7) as above.
mapfile -t ow < <(awk -F, 'NR>1{printf "%.3f\n", $7}' "$work/o.csv")
plain_bytes=$(($(stat -c %s "$o/OUT.csv") + $(stat -c %s "$o/OUT.json")))
gz_bytes=$(($(stat -c %s "$o/OUT.csv.gz") + $(stat -c %s "$o/OUT.json.gz")))
# Reference: zlib level 6 over the same summary bytes, one stream, one core.
zref=$(python3 -c '
import sys, time, zlib
data = b"".join(open(p, "rb").read() for p in sys.argv[1:])
best = None
for _ in range(3):
    t = time.perf_counter()
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    c.compress(data); c.flush()
    d = time.perf_counter() - t
    best = d if best is None or d < best else best
print("%.1f" % (len(data) / 1048576 / best))
' "$o/OUT.csv" "$o/OUT.json" 2>/dev/null || echo "n/a")
rm -rf "$o"
printf '%-36s %9s %9s %11s\n' "plumet on cap500" wall_s added out_MB
printf '%-36s %9s %9s %11s\n' "no summary files" "${ow[0]}" "" ""
awk -v b="${ow[0]}" -v w="${ow[1]}" -v s="$plain_bytes" \
  'BEGIN{ printf "%-36s %9.3f %+8.1f%% %11.1f\n", "-csv-out .csv -json-out .json", w, (w-b)*100/b, s/1048576 }'
awk -v b="${ow[0]}" -v w="${ow[2]}" -v s="$gz_bytes" \
  'BEGIN{ printf "%-36s %9.3f %+8.1f%% %11.1f\n", "-csv-out .csv.gz -json-out .json.gz", w, (w-b)*100/b, s/1048576 }'
awk -v b="${ow[0]}" -v w="${ow[1]}" \
  'BEGIN{ printf "plain CSV + JSON summaries add %+.1f%% to the wall time (target <= 15%%)\n", (w-b)*100/b }'
awk -v b="${ow[0]}" -v w="${ow[2]}" -v s="$plain_bytes" -v z="$zref" \
  'BEGIN{ d=w-b; if (d>0) r=sprintf("%.1f", s/1048576/d); else r="inf";
          printf "gzip summaries: %.1f MB of summary in %.3f s extra = %s MB/s (zlib level 6 alone: %s MB/s)\n", s/1048576, d, r, z }'
