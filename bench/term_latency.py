#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""How fast the live terminal view shows what happens.

Usage: bench/term_latency.py PLUMET [TESTS] [RUNS]

Runs PLUMET under a pseudo-terminal with a stand-in for `go` that streams
TESTS passing tests as fast as it can, then writes one failing test and
notes the moment it wrote it. Reports, per run, how long until the failure
block was on the screen and until the status line counted every test.
"""
import os
import pty
import select
import statistics
import struct
import sys
import tempfile
import time
import fcntl
import termios

FAKE_GO = r'''#!/usr/bin/python3
import os, sys, time
n = int(os.environ["LAT_TESTS"])
out = sys.stdout
for i in range(n):
    out.write('{"Action":"run","Package":"example.com/lat","Test":"TestP%d"}\n' % i)
    out.write('{"Action":"pass","Package":"example.com/lat","Test":"TestP%d","Elapsed":0}\n' % i)
out.write('{"Action":"run","Package":"example.com/lat","Test":"TestLate"}\n')
out.flush()
time.sleep(0.3)
with open(os.environ["LAT_MARK"], "w") as f:
    f.write(repr(time.monotonic()))
out.write('{"Action":"output","Package":"example.com/lat","Test":"TestLate","Output":"late failure\\n"}\n')
out.write('{"Action":"fail","Package":"example.com/lat","Test":"TestLate","Elapsed":0}\n')
out.flush()
time.sleep(0.5)
out.write('{"Action":"fail","Package":"example.com/lat","Elapsed":1}\n')
sys.exit(1)
'''


def one(plumet, tests, work):
    mark = os.path.join(work, "mark")
    if os.path.exists(mark):
        os.unlink(mark)
    env = dict(os.environ, LAT_TESTS=str(tests), LAT_MARK=mark, TERM="xterm",
               PATH=work + ":" + os.environ["PATH"])
    env.pop("CI", None)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 120, 0, 0))
    pid = os.fork()
    if pid == 0:
        os.setsid()
        os.dup2(slave, 1)
        os.dup2(slave, 2)
        os.execve(plumet, [plumet], env)
    os.close(slave)
    buf = b""
    seen_fail = seen_count = None
    want_count = ("%d passed  1 failed" % tests).encode()
    while True:
        r, _, _ = select.select([master], [], [], 0.005)
        if r:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            buf += data
            now = time.monotonic()
            if seen_fail is None and b"--- FAIL: example.com/lat TestLate" in buf:
                seen_fail = now
            if seen_count is None and want_count in buf:
                seen_count = now
    os.waitpid(pid, 0)
    with open(mark) as f:
        t0 = float(f.read())
    return (seen_fail - t0) * 1000, (seen_count - t0) * 1000 if seen_count else float("nan")


def main():
    plumet = os.path.abspath(sys.argv[1])
    tests = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory() as work:
        go = os.path.join(work, "go")
        with open(go, "w") as f:
            f.write(FAKE_GO)
        os.chmod(go, 0o755)
        fails, counts = [], []
        for _ in range(runs):
            f, c = one(plumet, tests, work)
            fails.append(f)
            counts.append(c)
        print("tests before the failure: %d, runs: %d" % (tests, runs))
        print("failure on screen after its event: median %.1f ms, max %.1f ms"
              % (statistics.median(fails), max(fails)))
        print("status line counting it:           median %.1f ms, max %.1f ms"
              % (statistics.median(counts), max(counts)))


if __name__ == "__main__":
    main()
