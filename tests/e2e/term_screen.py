#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs a command under a pseudo-terminal and reads its screen with pyte.

Usage: term_screen.py [--cols N] [--rows N] [--snap-on TEXT]...
                      [--resize-on TEXT:COLS] [--stdout-file PATH] -- ARGV...

The command's standard error (and standard output, unless --stdout-file
sends it to a file) is the terminal. Prints one JSON object: "snaps", the
screen lines each time a --snap-on text first appears (also once after a
resize has settled, as "resized"), "final", the screen after the command
ended, "status", its exit status, and "raw", every byte it wrote to the
terminal (decoded as UTF-8 with replacement).
"""
import fcntl
import json
import os
import pty
import select
import signal
import struct
import sys
import termios
import time

import pyte


def main():
    args = sys.argv[1:]
    cols, rows = 100, 24
    snap_on, resize_on, stdout_file = [], None, None
    while args and args[0] != "--":
        opt = args.pop(0)
        if opt == "--cols":
            cols = int(args.pop(0))
        elif opt == "--rows":
            rows = int(args.pop(0))
        elif opt == "--snap-on":
            snap_on.append(args.pop(0))
        elif opt == "--resize-on":
            text, _, c = args.pop(0).rpartition(":")
            resize_on = (text, int(c))
        elif opt == "--stdout-file":
            stdout_file = args.pop(0)
        else:
            sys.exit("unknown option " + opt)
    argv = args[1:]

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    pid = os.fork()
    if pid == 0:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        out = os.open(stdout_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if stdout_file else slave
        os.dup2(slave, 2)
        os.dup2(out, 1)
        null = os.open("/dev/null", os.O_RDONLY)
        os.dup2(null, 0)
        os.closerange(3, 1024)
        os.execvp(argv[0], argv)
    os.close(slave)

    screen = pyte.Screen(cols, rows)
    stream = pyte.ByteStream(screen)
    raw = bytearray()
    snaps = []
    pending = list(snap_on)
    resized_at = None
    deadline = time.monotonic() + 150

    def lines():
        return [line.rstrip() for line in screen.display]

    def look():
        nonlocal resized_at, resize_on
        text = "\n".join(screen.display)
        for want in list(pending):
            if want in text:
                snaps.append({"on": want, "lines": lines()})
                pending.remove(want)
        if resize_on and resize_on[0] in text:
            new_cols = resize_on[1]
            screen.resize(rows, new_cols)
            fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, new_cols, 0, 0))
            os.kill(pid, signal.SIGWINCH)
            resize_on = None
            resized_at = time.monotonic()
        if resized_at and time.monotonic() - resized_at > 0.5:
            snaps.append({"on": "resized", "lines": lines()})
            resized_at = None

    while time.monotonic() < deadline:
        r, _, _ = select.select([master], [], [], 0.05)
        if r:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            raw.extend(data)
            stream.feed(data)
        look()
    _, st = os.waitpid(pid, 0)
    print(json.dumps({
        "snaps": snaps,
        "final": lines(),
        "status": os.waitstatus_to_exitcode(st),
        "raw": raw.decode("utf-8", "replace"),
    }))


if __name__ == "__main__":
    main()
