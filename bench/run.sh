#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Throughput and memory benchmark of the stream analysis.
#
# Usage: bench/run.sh BUILD_DIR [RUNS]
#
# Generates 50 MB and 500 MB captures in bench/out/ (kept between runs), then
# times, on each, `plumet -i FILE` (when the binary reads captures), the
# analysis driver `analyze_bench FILE`, the parse-only floor `simdjson_floor
# FILE` and `cat FILE`, in RUNS rounds (default 3) that run each tool once on
# the 500 MB capture and ten times on the 50 MB one; the best and the median
# wall time and the largest peak RSS are reported. Then, on
# the 500 MB capture, the cost of the summary files: `plumet -i FILE` against
# the same run writing the CSV and JSON summaries (-csv-out/-json-out), plain
# and gzipped, in RUNS interleaved rounds. Also: `plumet -i` on the 50 MB
# capture gzipped against plain, peak RSS over the input size on a second
# capture shape (gen_capture's "spread": many tiny tests, a few tests with long
# output lines) as well, and the event store's bytes by kind (analyze_bench
# --memory). Use a Release build.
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
  # The second shape: many tiny tests, a few tests with long output lines.
  if [ ! -s "$out/spread$mb.json" ]; then
    echo "generating $out/spread$mb.json" >&2
    "$build/bench/gen_capture" "$mb" 1 "$out/spread$mb.json" spread
  fi
done
# The gzip input case: the 50 MB capture compressed by gzip at level 6.
if [ ! -s "$out/cap50.json.gz" ]; then
  gzip -6 -c "$out/cap50.json" >"$out/cap50.json.gz"
fi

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

# Every tool on both captures, round after round: one run on the 500 MB
# capture and ten on the 50 MB one per tool and round, so that both captures
# get about the same time under the clock (one busy moment of a shared
# machine can cover a short run whole), and so that a slow spell of the
# machine falls on every tool alike. The best and the median wall time of
# each are reported, with the largest peak RSS.
python3 - "$build" "$runs" "$out" "$have_plumet" <<'PY'
import os, statistics, subprocess, sys, time

build, runs, out, have_plumet = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
caps = {mb: "%s/cap%d.json" % (out, mb) for mb in (50, 500)}
tools = [("plumet", lambda f: [build + "/plumet", "-i", f])] if have_plumet else []
tools += [("analyze_bench", lambda f: [build + "/bench/analyze_bench", f]),
          ("simdjson_floor", lambda f: [build + "/bench/simdjson_floor", f]),
          ("cat", lambda f: ["cat", f])]
reps = {50: 10, 500: 1}

def run(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - t

# Peak RSS through /usr/bin/time: a child of this big process would count
# the parent's pages it started from.
def peak_kib(cmd):
    m = 0
    for _ in range(2):
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "/dev/stdout"] + cmd,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        m = max(m, int(r.stdout.strip().splitlines()[-1]))
    return m

times = {(t, mb): [] for t, _ in tools for mb in caps}
for rnd in range(runs + 1):  # the first round warms up
    for name, cmd in tools:
        for mb in (500, 50):
            for _ in range(reps[mb]):
                w = run(cmd(caps[mb]))
                if rnd > 0:
                    times[(name, mb)].append(w)
rss = {(name, mb): peak_kib(cmd(caps[mb])) for name, cmd in tools for mb in caps}

print("%-18s %-15s %8s %9s %9s %10s %10s %9s" % ("capture", "tool", "best_s", "median_s",
                                              "MB/s", "med_MB/s", "maxRSS_MB", "RSS/size"))
tput = {}
for mb in (50, 500):
    size = os.path.getsize(caps[mb])
    for name, _ in tools:
        v = times[(name, mb)]
        best, med = min(v), statistics.median(v)
        tput[(name, mb)] = (size / 1048576 / best, size / 1048576 / med)
        print("%-18s %-15s %8.4f %9.4f %9.0f %10.0f %10.1f %9.3f" % (
            "cap%d (%.1f MB)" % (mb, size / 1048576), name, best, med, tput[(name, mb)][0],
            tput[(name, mb)][1], rss[(name, mb)] / 1024, rss[(name, mb)] * 1024 / size))
print()
main = "plumet" if have_plumet else "analyze_bench"
for mb in (50, 500):
    a, b = times[(main, mb)], times[("simdjson_floor", mb)]
    print("%s / floor wall time at %d MB: %.2fx by best times, %.2fx by medians (target <= 2.0x)"
          % (main, mb, min(a) / min(b), statistics.median(a) / statistics.median(b)))
for name in (main, "simdjson_floor"):
    (b50, m50), (b500, m500) = tput[(name, 50)], tput[(name, 500)]
    print("%s throughput 500 MB vs 50 MB: %+.1f%% by best times, %+.1f%% by medians%s"
          % (name, (b500 - b50) * 100 / b50, (m500 - m50) * 100 / m50,
             " (target within 10%)" if name == main else ""))
if not have_plumet:
    print("note: %s/plumet does not read captures yet; measured analyze_bench only" % build)
    sys.exit(0)

# gzip input: the same 50 MB stream read compressed and plain, in turn.
gz, plain = caps[50] + ".gz", caps[50]
t = {gz: [], plain: []}
for rnd in range(runs + 1):
    for _ in range(reps[50]):
        for f in (gz, plain):
            w = run([build + "/plumet", "-i", f])
            if rnd > 0:
                t[f].append(w)
print("plumet -i cap50.json.gz / -i cap50.json: %.2fx by best times, %.2fx by medians "
      "(target <= 1.25x)" % (min(t[gz]) / min(t[plain]),
                             statistics.median(t[gz]) / statistics.median(t[plain])))

# Peak RSS over the input size on both shapes, and where the event store's
# bytes go.
print()
print("%-22s %10s %9s" % ("plumet -i", "maxRSS_MB", "RSS/size"))
for shape in ("cap", "spread"):
    for mb in (50, 500):
        f = "%s/%s%d.json" % (out, shape, mb)
        k = peak_kib([build + "/plumet", "-i", f])
        print("%-22s %10.1f %9.3f%s" % (os.path.basename(f), k / 1024, k * 1024 / os.path.getsize(f),
                                       " (target <= 0.35)" if mb == 500 else ""))
for shape in ("cap", "spread"):
    f = "%s/%s500.json" % (out, shape)
    print()
    print("event store of analyze_bench on %s:" % os.path.basename(f))
    sys.stdout.flush()
    subprocess.run([build + "/bench/analyze_bench", "--memory", f], stderr=subprocess.DEVNULL,
                   check=False, stdout=None)
PY

# Output overhead: the same 500 MB run with the CSV and JSON summaries written
# plain and gzipped, and with the CI reports (JUnit XML and Markdown). With
# PLUMET_BASELINE set to another plumet binary, that binary's run without
# outputs joins the rounds too, to compare two builds. The variants run in turn, round after round, and each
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
python3 - "$o" "$runs" "$build/plumet" "$f" "${PLUMET_BASELINE:-}" <<'PY'
import glob, os, statistics, subprocess, sys, time, zlib

o, runs, plumet, f, baseline = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
plain = ["-csv-out", o + "/OUT.csv", "-json-out", o + "/OUT.json"]
gz = ["-csv-out", o + "/OUT.csv.gz", "-json-out", o + "/OUT.json.gz"]
ci = ["-junit-out", o + "/OUT.xml", "-md-out", o + "/OUT.md"]
variants = [
    ("no summary files", [], True),
    ("-csv-out .csv -json-out .json", plain, True),
    ("-csv-out .csv.gz -json-out .json.gz", gz, True),
    ("  the same, over existing files", plain, False),
    ("-junit-out .xml -md-out .md", ci, True),
]
if baseline:
    variants.append(("baseline build, no outputs", [], True))

def clear():
    for p in glob.glob(o + "/OUT.*"):
        os.unlink(p)

times = [[] for _ in variants]
for rnd in range(runs + 1):  # the first round warms up
    for i, (name, extra, fresh) in enumerate(variants):
        if fresh:
            clear()
            # The data the run before wrote is written back now, not while
            # this run is timed.
            os.sync()
        binary = baseline if name.startswith("baseline") else plumet
        t = time.perf_counter()
        subprocess.run([binary, "-i", f] + extra, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        if rnd > 0:
            times[i].append(time.perf_counter() - t)

# The sizes of the outputs.
clear()
subprocess.run([plumet, "-i", f] + plain, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
subprocess.run([plumet, "-i", f] + gz, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
subprocess.run([plumet, "-i", f] + ci, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
size = lambda n: os.path.getsize(o + "/" + n)
xml_mb, md_kb = size("OUT.xml") / 1048576, size("OUT.md") / 1024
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
    mb = {1: plain_mb, 2: gz_mb, 3: plain_mb, 4: xml_mb + md_kb / 1024}.get(i)
    print("%-36s %9.3f %9.3f %9s %9s" % (name, min(times[i]), statistics.median(times[i]), extra,
                                        "%.1f" % mb if mb else ""))
print("(added: the median over the rounds of each round's extra time over its run without "
      "outputs)")
print("plain CSV + JSON summaries add %+.1f%% to the wall time (target <= 15%%); best runs: %+.1f%%"
      % (added(1), (min(times[1]) - min(base)) * 100 / min(base)))
print("JUnit XML + Markdown add %+.1f%% to the wall time (target <= 10%%); best runs: %+.1f%%; "
      "JUnit %.1f MB, Markdown %.0f KB" % (added(4), (min(times[4]) - min(base)) * 100 / min(base),
                                           xml_mb, md_kb))
if baseline:
    print("this build vs the baseline build, no outputs: %+.1f%% (median of rounds), %+.1f%% (best)"
          % (statistics.median((a - b) / b for a, b in zip(base, times[5])) * 100,
             (min(base) - min(times[5])) * 100 / min(times[5])))
d = statistics.median(a - b for a, b in zip(times[2], base))
print("gzip summaries: %.1f MB of summary in %.3f s extra = %.1f MB/s (zlib level 6 alone: %.1f MB/s)"
      % (plain_mb, d, plain_mb / d if d > 0 else float("inf"), zref))
PY
