#!/usr/bin/env python3
"""End-to-end benchmark: sonari3 against the I/O it cannot avoid, and against peers.

Makes a mono 16-bit 44,100 Hz input of about 256 MB and an 8-bit one of about
128 MB, then times them in rounds. Every round runs each command once, and the
order turns by one command from round to round, so that each command takes each
place in the order in turn:
  - sonari3 IN OUT
  - the floor: reading the input twice and writing twice its data size
    (cat IN twice, head -c 2*DATA from /dev/zero)
  - where installed: sox IN -c 2 OUT, sox IN OUT remix 1 1 delay 0 0.03,
    ffmpeg -i IN -af haas OUT, ffmpeg -i IN -ac 2 OUT
For each command it reports the median wall time, the median of the pairwise
ratios to the floor (each round's time divided by the floor's time in the same
round) and the peak resident memory (from wait4; it counts from the fork, so it
is never below what `true` shows, which is printed too). For sonari3 it also
prints the input it keeps back for the rule: min(data, 3 x delay frames x bytes
per sample).

Everything it makes (inputs, outputs, and the folder when it made it) is removed
when it ends, also when it is interrupted (Ctrl-C, SIGTERM, SIGHUP): then it stops
the command that is running, removes its files and ends by the same signal. A
file that was already in --dir is used and left there.

usage: bench/bench_e2e.py [--program build/release/sonari3] [--dir DIR]
                          [--rounds 7] [--mb16 256] [--mb8 128]
"""
import argparse
import glob
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

DELAY_SECONDS = 0.03  # the program's default delay step
RATE = 44100


class Interrupted(Exception):
    """A signal asked the benchmark to stop."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def on_signal(signum, _frame):
    raise Interrupted(signum)


class Scratch:
    """The folder the benchmark works in and the files it made there."""

    def __init__(self, folder):
        self.made_folder = None
        if folder is None:
            folder = tempfile.mkdtemp(prefix="sonari3-bench-")
            self.made_folder = folder
        else:
            folder = os.path.abspath(folder)
            # The outermost folder that does not exist yet is the one to remove.
            top = folder
            while not os.path.exists(top):
                self.made_folder = top
                top = os.path.dirname(top)
            os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.files = []

    def path(self, name):
        return os.path.join(self.folder, name)

    def made(self, path):
        if path not in self.files:
            self.files.append(path)

    def remove(self):
        for path in self.files:
            # Also a temporary file that an interrupted sonari3 left beside its output.
            hidden = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".??????")
            for leftover in [path] + glob.glob(hidden):
                try:
                    os.unlink(leftover)
                except FileNotFoundError:
                    pass
        if self.made_folder is not None:
            shutil.rmtree(self.made_folder, ignore_errors=True)


class Runner:
    """Runs one command at a time, each in a process group of its own, so that an
    interrupted benchmark can stop the whole command (a shell and its children)."""

    def __init__(self):
        self.proc = None

    def run(self, cmd):
        """Runs a command once; returns (wall seconds, peak RSS in MB)."""
        start = time.perf_counter()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        _, status, usage = os.wait4(self.proc.pid, 0)
        wall = time.perf_counter() - start
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.proc = None
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"failed: {' '.join(cmd)}")
        return wall, usage.ru_maxrss / 1024.0

    def stop(self):
        """Ends the running command, if any, and waits for it."""
        proc, self.proc = self.proc, None
        if proc is None or proc.returncode is not None:
            return
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def write_input(path, bits, data_bytes, rate=RATE):
    """A mono PCM file whose samples are a fixed pseudo-random block, repeated."""
    block = bytearray(os.urandom(1 << 20))
    if bits == 16:
        # Keep the noise moderate so that the echo sums do not all clip.
        for i in range(1, len(block), 2):
            block[i] = (block[i] & 0x1F) | (0xE0 if block[i] & 0x10 else 0)
    block = bytes(block)
    align = bits // 8
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * align, align, bits)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", 16) + fmt)
        f.write(b"data" + struct.pack("<I", data_bytes))
        left = data_bytes
        while left > 0:
            piece = block[: min(left, len(block))]
            f.write(piece)
            left -= len(piece)


def kept_back_bytes(data, bits, rate=RATE, delay=DELAY_SECONDS):
    """The input sonari3 holds for the rule: 3 delay steps of samples, at most the data."""
    single = struct.unpack("<f", struct.pack("<f", delay))[0]
    step = int(rate * single)
    return min(data, 3 * step * (bits // 8))


def bench_one(label, runner, scratch, program, bits, megabytes, rounds):
    data = megabytes * 1000 * 1000 // 2 * 2
    src = scratch.path(f"in{bits}.wav")
    out = scratch.path(f"out{bits}.wav")
    if not os.path.exists(src) or os.path.getsize(src) != data + 44:
        scratch.made(src)
        write_input(src, bits, data)
    scratch.made(out)

    commands = [
        ("sonari3", [program, src, out]),
        ("floor (read twice, write 2x)",
         ["sh", "-c", f'cat "{src}" >/dev/null; cat "{src}" >/dev/null; '
                      f'head -c {2 * data} /dev/zero >"{out}"']),
    ]
    if shutil.which("sox"):
        commands.append(("sox -c 2", ["sox", src, "-c", "2", out]))
        commands.append(("sox remix+delay", ["sox", src, out, "remix", "1", "1", "delay", "0", "0.03"]))
    if shutil.which("ffmpeg"):
        commands.append(("ffmpeg haas", ["ffmpeg", "-y", "-v", "error", "-i", src, "-af", "haas", out]))
        commands.append(("ffmpeg -ac 2", ["ffmpeg", "-y", "-v", "error", "-i", src, "-ac", "2", out]))
    floor_name = commands[1][0]

    times = {name: [] for name, _ in commands}
    peaks = {name: 0.0 for name, _ in commands}
    runner.run(commands[0][1])  # warm the page cache with the input
    for r in range(rounds):
        turn = r % len(commands)
        for name, cmd in commands[turn:] + commands[:turn]:
            if os.path.exists(out):
                os.unlink(out)
            wall, peak = runner.run(cmd)
            times[name].append(wall)
            peaks[name] = max(peaks[name], peak)
    if os.path.exists(out):
        os.unlink(out)

    floor = times[floor_name]
    print(f"\n{label}: {data / 1e6:.0f} MB of {bits}-bit data, {rounds} rounds")
    print(f"  {'command':32} {'median s':>9} {'x floor':>8} {'peak MB':>9}")
    for name, _ in commands:
        med = statistics.median(times[name])
        ratio = statistics.median(t / f for t, f in zip(times[name], floor))
        print(f"  {name:32} {med:9.3f} {ratio:8.2f} {peaks[name]:9.1f}")
    print("  x floor: median over the rounds of the time divided by the same round's floor")
    # The kernel counts a child's peak from the fork, before the command replaces the
    # copy of this script, so no peak reads below what `true` shows.
    _, launch = runner.run(["true"])
    print(f"  peak MB counts from the fork: no command shows less than `true` does, {launch:.1f} MB")
    kept = kept_back_bytes(data, bits) / (1 << 20)
    print(f"  sonari3 keeps back {kept:.3f} MB of input for the rule "
          f"(min(data, 3 x delay frames x bytes per sample)), plus its blocks")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/release/sonari3")
    parser.add_argument("--dir", default=None,
                        help="folder to work in (default: a new one in the system's temporary folder)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--mb16", type=int, default=256)
    parser.add_argument("--mb8", type=int, default=128)
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        parser.error(f"{program} is not an executable program: build it first")

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    runner = Runner()
    scratch = None
    stopped_by = None
    try:
        scratch = Scratch(args.dir)
        bench_one("16-bit 44,100 Hz", runner, scratch, program, 16, args.mb16, args.rounds)
        bench_one("8-bit 44,100 Hz", runner, scratch, program, 8, args.mb8, args.rounds)
    except KeyboardInterrupt:
        stopped_by = signal.SIGINT
    except Interrupted as stop:
        stopped_by = stop.signum
    finally:
        # A second signal while cleaning up must not leave the files behind.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        runner.stop()
        if scratch is not None:
            scratch.remove()
    if stopped_by is not None:
        sys.stdout.flush()
        signal.signal(stopped_by, signal.SIG_DFL)
        os.kill(os.getpid(), stopped_by)


if __name__ == "__main__":
    main()
