#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Throughput and memory benchmark of the stream analysis.
#
# Usage: bench/run.sh BUILD_DIR [RUNS]
#
# Generates 50 MB and 500 MB captures in bench/out/ (kept between runs), then
# times, on each, `plumet -i FILE` (when the binary reads captures), the
# analysis driver `analyze_bench FILE`, the parse-only floor `simdjson_floor
# FILE` and `cat FILE`. Each is run RUNS times (default 3) on the 500 MB
# capture and ten times as often on the 50 MB one, under hyperfine; the best
# and the median wall time and the largest peak RSS are reported. Then, on
# the 500 MB capture, the cost of the summary files: `plumet -i FILE` against
# the same run writing the CSV and JSON summaries (-csv-out/-json-out), plain
# and gzipped, in RUNS interleaved rounds. Use a Release build.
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

# measure N CMD...: prints "wall_s rss_kb median_s": the best wall time of N
# runs (hyperfine, after one warm-up), the largest peak RSS (/usr/bin/time)
# and the median wall time.
measure() {
  local n="$1"
  shift
  local rss=0 i w m med
  hyperfine -N --warmup 1 --runs "$n" --export-csv "$work/h.csv" "$(printf '%q ' "$@")" >/dev/null 2>&1 || true
  w=$(awk -F, 'NR==2{printf "%.4f", $7}' "$work/h.csv")
  med=$(awk -F, 'NR==2{printf "%.4f", $4}' "$work/h.csv")
  for ((i = 0; i < 2; i++)); do
    /usr/bin/time -o "$work/time.txt" -f '%M' "$@" >/dev/null 2>&1 || true
    read -r m <"$work/time.txt"
    if [ "$m" -gt "$rss" ]; then rss="$m"; fi
  done
  echo "$w $rss $med"
}

printf '%-10s %-16s %9s %9s %11s %9s\n' capture tool wall_s MB_per_s maxRSS_MB RSS/size
declare -A wall tput mtput
for mb in 50 500; do
  f="$out/cap$mb.json"
  # The short runs are sampled ten times as often, so that both captures get
  # about the same time under the clock: one busy moment of a shared machine
  # can cover a short run whole.
  n=$runs
  [ "$mb" = 50 ] && n=$((runs * 10))
  size=$(stat -c %s "$f")
  sizemb=$(awk -v s="$size" 'BEGIN{printf "%.1f", s/1048576}')
  tools=(analyze_bench simdjson_floor cat)
  [ "$have_plumet" = 1 ] && tools=(plumet "${tools[@]}")
  for tool in "${tools[@]}"; do
    case "$tool" in
      plumet) r=$(measure "$n" "$build/plumet" -i "$f") ;;
      analyze_bench) r=$(measure "$n" "$build/bench/analyze_bench" "$f") ;;
      simdjson_floor) r=$(measure "$n" "$build/bench/simdjson_floor" "$f") ;;
      cat) r=$(measure "$n" cat "$f") ;;
    esac
    read -r w m med <<<"$r"
    mtput[$tool.$mb]=$(awk -v s="$size" -v w="$med" 'BEGIN{ if (w>0) printf "%.0f", s/1048576/w; else print "inf"}')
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
awk -v a="${mtput[$main.50]}" -v b="${mtput[$main.500]}" -v t="$main" \
  'BEGIN{ if (a>0) printf "  by median times: %s vs %s MB/s, %+.1f%%\n", a, b, (b-a)*100/a }'
awk -v a="${mtput[simdjson_floor.50]}" -v b="${mtput[simdjson_floor.500]}" \
  'BEGIN{ if (a>0) printf "  the floor itself, by median times: %s vs %s MB/s, %+.1f%%\n", a, b, (b-a)*100/a }'
[ "$have_plumet" = 1 ] || echo "note: $build/plumet does not read captures yet; measured analyze_bench only"

# Output overhead: the same 500 MB run with the CSV and JSON summaries written
# plain and gzipped. The variants run in turn, round after round, and each
# round's times are compared with that round's run without outputs, so that
# drift in the machine's speed cancels. Before each run the files of the run
# before are removed, so that each run creates new files: when a file is
# truncated, the filesystem may first flush or wait for the writeback of the
# data it held, a cost of the run before. The same run over existing files
# is shown too. The gzip case is bounded by zlib's level-6 deflate: its
# extra time is shown as MB of summary (before compression) per second, next
# to the rate of a level-6 deflate of the same bytes.
[ "$have_plumet" = 1 ] || exit 0
echo
f="$out/cap500.json"
o="$work/outs"
mkdir -p "$o"
python3 - "$o" "$runs" "$build/plumet" "$f" <<'PY'
import glob, os, statistics, subprocess, sys, time, zlib

o, runs, plumet, f = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
plain = ["-csv-out", o + "/OUT.csv", "-json-out", o + "/OUT.json"]
gz = ["-csv-out", o + "/OUT.csv.gz", "-json-out", o + "/OUT.json.gz"]
variants = [
    ("no summary files", [], True),
    ("-csv-out .csv -json-out .json", plain, True),
    ("-csv-out .csv.gz -json-out .json.gz", gz, True),
    ("  the same, over existing files", plain, False),
]

def clear():
    for p in glob.glob(o + "/OUT.*"):
        os.unlink(p)

times = [[] for _ in variants]
for rnd in range(runs + 1):  # the first round warms up
    for i, (_, extra, fresh) in enumerate(variants):
        if fresh:
            clear()
        t = time.perf_counter()
        subprocess.run([plumet, "-i", f] + extra, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        if rnd > 0:
            times[i].append(time.perf_counter() - t)

# The sizes of the outputs.
clear()
subprocess.run([plumet, "-i", f] + plain, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
subprocess.run([plumet, "-i", f] + gz, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
size = lambda n: os.path.getsize(o + "/" + n)
plain_mb = (size("OUT.csv") + size("OUT.json")) / 1048576
gz_mb = (size("OUT.csv.gz") + size("OUT.json.gz")) / 1048576
data = b"".join(open(o + "/" + n, "rb").read() for n in ("OUT.csv", "OUT.json"))
best = None
for _ in range(3):
    t = time.perf_counter()
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    c.compress(data)
    c.flush()
    d = time.perf_counter() - t
    best = d if best is None or d < best else best
zref = len(data) / 1048576 / best
clear()

base = times[0]
added = lambda i: statistics.median((a - b) / b for a, b in zip(times[i], base)) * 100
print("%-36s %9s %9s %9s %9s" % ("plumet on cap500, %d rounds" % runs, "min_s", "median_s",
                                "added", "out_MB"))
for i, (name, _, _) in enumerate(variants):
    extra = "" if i == 0 else "%+8.1f%%" % added(i)
    mb = {1: plain_mb, 2: gz_mb, 3: plain_mb}.get(i)
    print("%-36s %9.3f %9.3f %9s %9s" % (name, min(times[i]), statistics.median(times[i]), extra,
                                        "%.1f" % mb if mb else ""))
print("(added: the median over the rounds of each round's extra time over its run without "
      "outputs)")
print("plain CSV + JSON summaries add %+.1f%% to the wall time (target <= 15%%); best runs: %+.1f%%"
      % (added(1), (min(times[1]) - min(base)) * 100 / min(base)))
d = statistics.median(a - b for a, b in zip(times[2], base))
print("gzip summaries: %.1f MB of summary in %.3f s extra = %.1f MB/s (zlib level 6 alone: %.1f MB/s)"
      % (plain_mb, d, plain_mb / d if d > 0 else float("inf"), zref))
PY
