#!/usr/bin/env python3
"""End-to-end benchmark: sonari3 against the I/O it cannot avoid, and against peers.

What the streaming conversion must meet, on a mono 16-bit 44,100 Hz input of
256 MiB of data (the headline, each line with its goal and whether it was met):
  1. a new output, against the floor: reading the input twice and writing twice
     its data in 1 MiB blocks (dd if=IN of=/dev/null bs=1M, twice, then
     dd if=/dev/zero of=OUT bs=1M count=2*DATA/1MiB): at most 1.15 x;
  2. replacing an existing output, against the durable floor: the same with
     conv=fsync on the write, over an existing output of the same size: at most
     1.15 x;
  3. a new output, against ffmpeg -y -v error -i IN -ac 2 OUT (where ffmpeg is
     installed): at most 0.5 x;
  4. peak resident memory on an input of 1 GiB of data at the default delay: at
     most 8 MiB;
  5. the same 256 MiB input through a pipe (cat IN | sonari3 /dev/stdin OUT, its
     copy in TMPDIR, which the benchmark points at its own folder on disk): its
     time against the file's (a figure to read), and its peak resident memory: at
     most 8 MiB.
What a short run must meet, where sox is installed (sox IN OUT remix 1 1, its plain
mono to stereo, is the reference: a batch of short clips is where a run's fixed
cost, not its data, sets the time):
  6. a one-second mono 16-bit 44,100 Hz clip, new output, against sox: at most 1 x
     (20 rounds by default);
  7. the same clip replacing an existing output, against sox replacing it plus one
     fsync (sox does not sync; the fsync is each round's dd conv=fsync over an
     existing output less a plain dd of the same bytes): at most 1 x;
  8. 200 such clips through the README's batch recipe (its xargs runner, one run
     per core), against the same recipe with sox in the program's place: at most
     1 x (5 rounds by default).
The ratios are medians of pairwise ratios: each round's time over the same round's
reference. Every command runs once a round; the order is reversed from one round
to the next (each sonari3 run stays next to its references). Before each timed
command the benchmark runs sync (untimed), so that no command pays for the dirty
pages of the one before; a new output is removed (untimed) as soon as its command
ends, and a replacing command finds an existing, synced output of the output's size.

Then, untimed, it writes and removes a file of the output's size and a little more
(for the pipe, also its copy's size) in 1 MiB blocks ("priming"), so that every command finds the same free memory:
recently used pages, also in large blocks. On a virtual machine that hands free
memory back to its host (free page reporting, as on the machines this was written
on), large free blocks that have stood for a couple of seconds are gone from the
host, and the first writer to take them pays for the host's faults: a dd that
writes 1 MiB blocks caches them in large pages and took 0.07 s for 512 MiB after
another dd but 0.6-0.9 s after a program whose writes are not page-aligned, so
without priming the floor depended on which command came before it. --no-prime
leaves it out.
Extra rows, where installed: sox IN -c 2 OUT, sox IN OUT remix 1 1 delay 0 0.03,
ffmpeg -i IN -af haas OUT. The same table follows for an 8-bit input of 128 MiB
(ffmpeg told to write 8-bit samples there, like the others).

--against OTHER adds another build of sonari3 (an earlier commit's, say) to the
same rounds, new output and replacing (and to the batch's), and prints the medians
of the pairwise ratios of --program's times over OTHER's: before and after a
change, in one run.

Peak memory is ru_maxrss from wait4, taken by bench/spawn_rss (built beside the
synthesis benchmark): the kernel counts a child's peak from the fork, so a command
forked from this interpreter would never read below the interpreter's own ~15 MB.
The launcher is checked in every run by measuring `true` and dd with a 32 MiB
buffer through it. The 1 GiB input is sparse (a header, then a hole), and its 2 GiB
output is removed as soon as it is measured.

Everything it makes (inputs, outputs, and the folder when it made it) is removed
when it ends, also when it is interrupted (Ctrl-C, SIGTERM, SIGHUP): then it stops
the command that is running, removes its files and ends by the same signal. A
file that was already in --dir is used and left there.

Progress goes to standard error, the report to standard output. The goals are
figures to read, not a test: the exit status does not depend on them.

usage: bench/bench_e2e.py [--program build/release/sonari3] [--launcher PATH]
                          [--dir DIR] [--rounds 7] [--mib16 256] [--mib8 128]
                          [--rss-mib 1024] [--rss-runs 3] [--no-prime] [--raw]
                          [--clip-rounds 20] [--batch-clips 200] [--batch-rounds 5]
                          [--against OTHER]
"""
import argparse
import glob
import os
import shlex
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile

DELAY_SECONDS = 0.03  # the program's default delay step
RATE = 44100
MIB = 1 << 20
HEADER = 44  # a canonical WAVE header: RIFF, fmt and data chunk headers
BLOCK_FRAMES = 1 << 18  # input frames the program makes into output at a time

GOAL_FLOOR = 1.15  # new output, over the floor
GOAL_DURABLE = 1.15  # replacing an output, over the durable floor
GOAL_FFMPEG = 0.5  # new output, over ffmpeg -ac 2
GOAL_RSS_MIB = 8.0  # peak resident memory on 1 GiB of data, and through a pipe
GOAL_CLIP = 1.0  # a one-second clip, over sox remix 1 1 (replacing: plus one fsync)
GOAL_BATCH = 1.0  # a batch of clips through the README's recipe, over the same with sox
CLIP_DATA = 2 * RATE  # one second of 16-bit mono data
SOX_REMIX = ["remix", "1", "1"]  # sox's plain mono-to-stereo, the reference for short runs
HIDDEN_NAME = ".sonari3-" + "?" * 12  # a temporary file an interrupted sonari3 may leave


class Interrupted(Exception):
    """A signal asked the benchmark to stop."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def on_signal(signum, _frame):
    raise Interrupted(signum)


def progress(text):
    print(text, file=sys.stderr, flush=True)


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
        self.folders = []

    def path(self, name):
        return os.path.join(self.folder, name)

    def made(self, path):
        if path not in self.files:
            self.files.append(path)

    def made_folder_of_its_own(self, name):
        """A new, empty folder in the working folder, removed whole at the end."""
        path = self.path(name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        if path not in self.folders:
            self.folders.append(path)
        return path

    def remove(self):
        for path in self.folders:
            shutil.rmtree(path, ignore_errors=True)
        for path in self.files:
            # Also a temporary file that an interrupted sonari3 left beside its output.
            hidden = os.path.join(os.path.dirname(path), HIDDEN_NAME)
            for leftover in [path] + glob.glob(hidden):
                try:
                    os.unlink(leftover)
                except FileNotFoundError:
                    pass
        if self.made_folder is not None:
            shutil.rmtree(self.made_folder, ignore_errors=True)


def unlink_if_there(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class Runner:
    """Runs one command at a time through the launcher, each in a process group of
    its own, so that an interrupted benchmark can stop the whole command (a shell
    and its children); the launcher ends only after the command has."""

    def __init__(self, launcher):
        self.launcher = launcher
        self.proc = None

    def run(self, cmd):
        """Runs a command once; returns (wall seconds, peak RSS in MiB)."""
        self.proc = subprocess.Popen([self.launcher] + cmd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        out, err = self.proc.communicate()
        proc, self.proc = self.proc, None
        fields = out.split()
        if proc.returncode != 0 or len(fields) != 3 or fields[2] != b"0":
            tail = err.decode(errors="replace")[-2000:]
            sys.exit(f"failed: {shlex.join(cmd)}\n{tail}")
        return float(fields[1]), int(fields[0]) / 1024.0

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


def find_launcher(requested, program, scratch):
    """The launcher: the one asked for, the one built beside the program, or one
    compiled here from bench/spawn_rss.cpp with the system's C++ compiler."""
    if requested is not None:
        return os.path.abspath(requested)
    built = os.path.join(os.path.dirname(program), "bench", "spawn_rss")
    if os.access(built, os.X_OK):
        return built
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "spawn_rss.cpp")
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        sys.exit(f"no {built} and no C++ compiler to build it: build the release preset")
    target = scratch.path("spawn_rss")
    scratch.made(target)
    progress(f"building the launcher with {compiler} (no {built})")
    subprocess.run([compiler, "-std=c++20", "-O2", source, "-o", target], check=True)
    return target


def write_header(f, bits, data_bytes, rate=RATE):
    align = bits // 8
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * align, align, bits)
    f.write(b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVE")
    f.write(b"fmt " + struct.pack("<I", 16) + fmt)
    f.write(b"data" + struct.pack("<I", data_bytes))


def write_input(path, bits, data_bytes):
    """A mono PCM file whose samples are a fixed pseudo-random block, repeated."""
    block = bytearray(os.urandom(MIB))
    if bits == 16:
        # Keep the noise moderate so that the echo sums do not all clip.
        for i in range(1, len(block), 2):
            block[i] = (block[i] & 0x1F) | (0xE0 if block[i] & 0x10 else 0)
    block = bytes(block)
    with open(path, "wb") as f:
        write_header(f, bits, data_bytes)
        left = data_bytes
        while left > 0:
            piece = block[: min(left, len(block))]
            f.write(piece)
            left -= len(piece)


def write_sparse_input(path, bits, data_bytes):
    """A mono PCM file of silence that takes no disk: a header, then a hole."""
    with open(path, "wb") as f:
        write_header(f, bits, data_bytes)
        f.truncate(HEADER + data_bytes)


def ensure_input(scratch, name, bits, data, sparse=False):
    src = scratch.path(name)
    if not os.path.exists(src) or os.path.getsize(src) != HEADER + data:
        scratch.made(src)
        (write_sparse_input if sparse else write_input)(src, bits, data)
    return src


def buffer_bytes(data, bits, rate=RATE, delay=DELAY_SECONDS):
    """The program's two buffers by its block plan: a window of one block and the
    rule's reach (3 delay steps) of input frames, and one block of output."""
    width = bits // 8
    frames = data // width
    step = int(rate * struct.unpack("<f", struct.pack("<f", delay))[0])
    block = min(frames, BLOCK_FRAMES)
    window = max(1, min(frames, 3 * step + block)) * width
    return window, HEADER + block * 2 * width + 2


class Command:
    """One timed command: `new` ones find no output and their output is removed
    right after; `replacing` ones find an existing, synced output of `size` bytes.
    `writes` is what it writes besides the output (a pipe's copy), primed for too."""

    def __init__(self, name, argv, replacing=False, writes=0):
        self.name = name
        self.argv = argv
        self.replacing = replacing
        self.writes = writes
        self.times = []
        self.peak = 0.0

    def time_once(self, runner, made_at=None, size=0):
        """Runs the command once and notes its time and peak memory; a file it
        makes at made_at must then hold size bytes."""
        wall, peak = runner.run(self.argv)
        self.times.append(wall)
        self.peak = max(self.peak, peak)
        if made_at is not None:
            made = os.path.getsize(made_at)
            if made != size:
                sys.exit(f"{self.name}: made {made} bytes, not {size}")


def prime_memory(path, size):
    """Writes and removes a file of `size` bytes in 1 MiB blocks: its page cache,
    dropped unwritten, leaves that much recently touched memory free, in blocks as
    large as a 1 MiB write caches (see the note on priming at the top)."""
    block = bytes(MIB)
    with open(path, "wb", buffering=0) as f:
        for _ in range(-(-size // MIB)):
            f.write(block)
    os.unlink(path)


def floor_argv(src, out, data, durable):
    read = f"dd if={shlex.quote(src)} of=/dev/null bs=1M status=none"
    write = (f"dd if=/dev/zero of={shlex.quote(out)} bs=1M count={2 * data // MIB} status=none"
             + (" conv=fsync" if durable else ""))
    return ["sh", "-c", f"set -e; {read}; {read}; {write}"]


def median_ratio(times, refs):
    ratios = [t / r for t, r in zip(times, refs)]
    return statistics.median(ratios), min(ratios), max(ratios)


def bench_rounds(runner, scratch, program, bits, mib, rounds, prime, against=None):
    """Times every command for one input; returns the commands by key."""
    data = mib * MIB
    size = HEADER + 2 * data
    src = ensure_input(scratch, f"in{bits}.wav", bits, data)
    new_out = scratch.path(f"new{bits}.wav")
    old_out = scratch.path(f"old{bits}.wav")
    primer = scratch.path("prime.tmp")
    for path in (new_out, old_out, primer):
        scratch.made(path)

    # ffmpeg writes 16-bit samples unless told otherwise; the others keep the input's.
    ff_codec = ["-c:a", "pcm_u8"] if bits == 8 else []
    cmds = {
        "floor": Command("floor: dd read twice, write 2x", floor_argv(src, new_out, data, False)),
        "sonari3": Command("sonari3 IN OUT", [program, src, new_out]),
    }
    if against:
        cmds["against"] = Command("OTHER IN OUT (--against)", [against, src, new_out])
    if bits == 16:
        # The copy of what the pipe brings goes to the benchmark's own folder, on disk.
        piped = (f"cat {shlex.quote(src)} | TMPDIR={shlex.quote(scratch.folder)}"
                 f" {shlex.quote(program)} /dev/stdin {shlex.quote(new_out)}")
        cmds["sonari3_pipe"] = Command("cat IN | sonari3 /dev/stdin OUT", ["sh", "-c", piped],
                                       writes=HEADER + data)
    if shutil.which("ffmpeg"):
        cmds["ffmpeg"] = Command("ffmpeg -ac 2",
                                 ["ffmpeg", "-y", "-v", "error", "-i", src, "-ac", "2"]
                                 + ff_codec + [new_out])
    if shutil.which("sox"):
        cmds["sox"] = Command("sox -c 2", ["sox", src, "-c", "2", new_out])
        cmds["sox_delay"] = Command("sox remix 1 1 delay 0 0.03",
                                    ["sox", src, new_out, "remix", "1", "1", "delay", "0", "0.03"])
    if shutil.which("ffmpeg"):
        cmds["haas"] = Command("ffmpeg -af haas",
                               ["ffmpeg", "-y", "-v", "error", "-i", src, "-af", "haas"]
                               + ff_codec + [new_out])
    cmds["sonari3_rep"] = Command("sonari3 IN OUT, replacing", [program, src, old_out],
                                  replacing=True)
    cmds["durable"] = Command("durable floor: conv=fsync, replacing",
                              floor_argv(src, old_out, data, True), replacing=True)
    if against:
        cmds["against_rep"] = Command("OTHER IN OUT, replacing (--against)",
                                      [against, src, old_out], replacing=True)

    # Untimed: the input into the page cache, the peers' libraries loaded once, and
    # the output that the replacing commands find.
    unlink_if_there(new_out)
    runner.run([program, src, old_out])
    for tool, version in (("ffmpeg", "-version"), ("sox", "--version")):
        if shutil.which(tool):
            runner.run([tool, version])

    order = list(cmds.values())
    for r in range(rounds):
        progress(f"{bits}-bit, {mib} MiB: round {r + 1} of {rounds}")
        for cmd in order if r % 2 == 0 else reversed(order):
            if cmd.replacing:
                # The durable floor leaves the output without its header's bytes.
                if os.path.getsize(old_out) != size:
                    os.truncate(old_out, size)
            os.sync()
            if prime:
                # The peers' own buffers fit in the margin.
                prime_memory(primer, size + cmd.writes + 64 * MIB)
            made_at = None
            if cmd.argv[0] in (program, against):
                made_at = cmd.argv[2]
            elif cmd is cmds.get("sonari3_pipe"):
                made_at = new_out
            cmd.time_once(runner, made_at, size)
            if not cmd.replacing:
                # Gone before its dirty pages are written: the next sync has no
                # work left from it.
                unlink_if_there(new_out)
    unlink_if_there(old_out)
    os.sync()
    return cmds


def bench_rss(runner, scratch, program, mib, runs):
    """sonari3's peak resident memory on a large sparse input at the default delay."""
    data = mib * MIB
    src = ensure_input(scratch, "in16-sparse.wav", 16, data, sparse=True)
    out = scratch.path("out16-sparse.wav")
    scratch.made(out)
    peaks = []
    for r in range(runs):
        progress(f"peak memory, {mib} MiB sparse input: run {r + 1} of {runs}")
        unlink_if_there(out)
        os.sync()
        _, peak = runner.run([program, src, out])
        peaks.append(peak)
        made = os.path.getsize(out)
        # At once: its 2 GiB are then never written to disk.
        unlink_if_there(out)
        if made != HEADER + 2 * data:
            sys.exit(f"sonari3 made {made} bytes from {src}, not {HEADER + 2 * data}")
    os.sync()
    return peaks


def clip_write_argv(out, size, durable):
    """dd writing one output's bytes: with conv=fsync over an existing output, the
    same as one fsync more than without (their difference is the fsync)."""
    return (["dd", "if=/dev/zero", f"of={out}", f"bs={size}", "count=1", "status=none"]
            + (["conv=fsync"] if durable else []))


def bench_clips(runner, scratch, program, rounds, against=None):
    """Times every command on a one-second clip, new output and replacing; returns
    the commands by key. Nothing is primed: the clip and its output are small."""
    src = ensure_input(scratch, "clip16.wav", 16, CLIP_DATA)
    size = HEADER + 2 * CLIP_DATA
    new_out = scratch.path("clip-new.wav")
    old_out = scratch.path("clip-old.wav")
    for path in (new_out, old_out):
        scratch.made(path)
    cmds = {
        "sonari3": Command("sonari3 CLIP OUT", [program, src, new_out]),
        "sox": Command("sox CLIP OUT remix 1 1", ["sox", src, new_out] + SOX_REMIX),
        "sonari3_rep": Command("sonari3 CLIP OUT, replacing", [program, src, old_out],
                               replacing=True),
        "sox_rep": Command("sox CLIP OUT remix 1 1, replacing",
                           ["sox", src, old_out] + SOX_REMIX, replacing=True),
        "write": Command("dd: the output's bytes", clip_write_argv(new_out, size, False)),
        "write_sync": Command("dd: the same, conv=fsync, replacing",
                              clip_write_argv(old_out, size, True), replacing=True),
    }
    if against:
        cmds["against"] = Command("OTHER CLIP OUT (--against)", [against, src, new_out])
        cmds["against_rep"] = Command("OTHER CLIP OUT, replacing (--against)",
                                      [against, src, old_out], replacing=True)

    # Untimed: the clip into the page cache, the libraries loaded once, and the output
    # that the replacing commands find.
    unlink_if_there(new_out)
    runner.run([program, src, old_out])
    runner.run(["sox", "--version"])

    order = list(cmds.values())
    for r in range(rounds):
        progress(f"one-second clip: round {r + 1} of {rounds}")
        for cmd in order if r % 2 == 0 else reversed(order):
            os.sync()
            cmd.time_once(runner, cmd.argv[2] if cmd.argv[0] in (program, against) else None,
                          size)
            if not cmd.replacing:
                unlink_if_there(new_out)
    unlink_if_there(old_out)
    os.sync()
    return cmds


def readme_block(marker):
    """The fenced block that follows the README's <!-- batch recipe: NAME --> line."""
    readme = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                          "README.md")
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index(f"<!-- batch recipe: {marker} -->")
    opening = lines.index("```sh", start)
    closing = lines.index("```", opening)
    return "\n".join(lines[opening + 1:closing])


def batch_argv(folder, bin_folder, definition, run):
    """The README's recipe as a user runs it, in folder, with bin_folder first on PATH."""
    script = (f"cd {shlex.quote(folder)}\nPATH={shlex.quote(bin_folder)}:$PATH\n"
              f"{definition}\n{run}\n")
    return ["sh", "-c", script]


def bench_batch(runner, scratch, program, clips, rounds, against=None):
    """Times the README's batch recipe (its xargs runner) over a folder of one-second
    clips, and the same recipe with sox remix 1 1 in the program's place; returns the
    commands by key."""
    folder = scratch.made_folder_of_its_own("batch")
    recordings = os.path.join(folder, "recordings")
    stereo = os.path.join(folder, "stereo")
    os.makedirs(recordings)
    src = ensure_input(scratch, "clip16.wav", 16, CLIP_DATA)
    with open(src, "rb") as f:
        clip = f.read()
    for i in range(clips):
        with open(os.path.join(recordings, f"clip{i:04d}.wav"), "wb") as f:
            f.write(clip)
    definition = readme_block("one file")
    run = readme_block("xargs")
    call = 'sonari3 "$1" "$out"'
    if definition.count(call) != 1 or "export src=recordings dst=stereo" not in definition:
        sys.exit(f"README.md's batch recipe no longer runs {call} on recordings into stereo")
    sox_definition = definition.replace(call, 'sox "$1" "$out" ' + " ".join(SOX_REMIX))

    cmds = {}
    for key, name, tool in (("sonari3", "batch recipe, sonari3", program),
                            ("against", "batch recipe, OTHER (--against)", against)):
        if tool is None:
            continue
        bin_folder = os.path.join(folder, f"bin-{key}")
        os.makedirs(bin_folder)
        os.symlink(tool, os.path.join(bin_folder, "sonari3"))
        cmds[key] = Command(name, batch_argv(folder, bin_folder, definition, run))
    cmds["sox"] = Command("batch recipe, sox remix 1 1",
                          batch_argv(folder, os.path.join(folder, "bin-sonari3"),
                                     sox_definition, run))

    order = list(cmds.values())
    for r in range(rounds):
        progress(f"batch of {clips} clips: round {r + 1} of {rounds}")
        for cmd in order if r % 2 == 0 else reversed(order):
            shutil.rmtree(stereo, ignore_errors=True)
            os.sync()
            cmd.time_once(runner)
            made = glob.glob(os.path.join(stereo, "*-stereo.wav"))
            if len(made) != clips:
                sys.exit(f"{cmd.name}: made {len(made)} outputs, not {clips}")
            if cmd is not cmds["sox"]:
                wrong = [p for p in made if os.path.getsize(p) != HEADER + 2 * CLIP_DATA]
                if wrong:
                    sys.exit(f"{cmd.name}: {wrong[0]} has {os.path.getsize(wrong[0])} bytes")
    shutil.rmtree(stereo, ignore_errors=True)
    os.sync()
    return cmds


def calibrate(runner):
    """What the launcher reads for a program of known memory, and what a fork from
    this interpreter would read for the smallest one."""
    _, true_peak = runner.run(["true"])
    _, dd_peak = runner.run(["dd", "if=/dev/zero", "of=/dev/null", "bs=32M", "count=1",
                             "status=none"])
    proc = subprocess.Popen(["true"])
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    return true_peak, dd_peak, usage.ru_maxrss / 1024.0


def verdict(value, goal):
    return "met" if value <= goal else "NOT met"


def print_goals(rounds, mib16, cmds, rss_mib, rss_peaks, prime):
    print(f"Goals (16-bit 44,100 Hz, {mib16} MiB of data; {rounds} rounds, medians of the"
          " pairwise ratios, with their range over the rounds;"
          f" free memory {'primed' if prime else 'not primed'} before each command)")
    rows = [("1. new output / floor", "sonari3", "floor", GOAL_FLOOR),
            ("2. replacing / durable floor", "sonari3_rep", "durable", GOAL_DURABLE),
            ("3. new output / ffmpeg -ac 2", "sonari3", "ffmpeg", GOAL_FFMPEG)]
    for label, mine, ref, goal in rows:
        if cmds is None or ref not in cmds:
            print(f"  {label:32} not measured")
            continue
        med, low, high = median_ratio(cmds[mine].times, cmds[ref].times)
        print(f"  {label:32} {med:6.2f} x  ({low:.2f}-{high:.2f})"
              f"   goal <= {goal:.2f} x   {verdict(med, goal)}")
    label = f"4. peak RSS, {rss_mib} MiB input" if rss_mib else "4. peak RSS"
    if not rss_peaks:
        print(f"  {label:32} not measured")
    else:
        peak = max(rss_peaks)
        print(f"  {label:32} {peak:6.2f} MiB ({min(rss_peaks):.2f}-{peak:.2f} in"
              f" {len(rss_peaks)} runs)   goal <= {GOAL_RSS_MIB:.0f} MiB   {verdict(peak, GOAL_RSS_MIB)}")
    if cmds is None or "sonari3_pipe" not in cmds:
        print(f"  {'5. through a pipe':32} not measured")
        return
    med, low, high = median_ratio(cmds["sonari3_pipe"].times, cmds["sonari3"].times)
    print(f"  {'5. pipe / file, time':32} {med:6.2f} x  ({low:.2f}-{high:.2f})   a figure to read")
    peak = cmds["sonari3_pipe"].peak
    print(f"  {'5. pipe, peak RSS':32} {peak:6.2f} MiB (cat, sh and sonari3, the largest)"
          f"   goal <= {GOAL_RSS_MIB:.0f} MiB   {verdict(peak, GOAL_RSS_MIB)}")


def print_raw(cmds, unit="seconds", scale=1.0):
    print(f"  every round's {unit} (odd rounds in the order above, even ones reversed):")
    for cmd in cmds.values():
        print(f"    {cmd.name:36} " + " ".join(f"{t * scale:6.3f}" for t in cmd.times))


def print_table(label, bits, mib, rounds, cmds):
    data = mib * MIB
    print(f"\n{label}: {mib} MiB of {bits}-bit data, {rounds} rounds")
    print(f"  {'command':38} {'median s':>9} {'range s':>13} {'x floor':>8} {'range':>11}"
          f" {'peak MiB':>9}")
    for cmd in cmds.values():
        ref = cmds["durable" if cmd.replacing else "floor"]
        med, low, high = median_ratio(cmd.times, ref.times)
        print(f"  {cmd.name:38} {statistics.median(cmd.times):9.3f}"
              f" {min(cmd.times):6.3f}-{max(cmd.times):6.3f} {med:8.2f} {low:5.2f}-{high:5.2f}"
              f" {cmd.peak:9.2f}")
    if "ffmpeg" in cmds:
        med, low, high = median_ratio(cmds["sonari3"].times, cmds["ffmpeg"].times)
        print(f"  sonari3 / ffmpeg -ac 2 (new output): {med:.2f} x ({low:.2f}-{high:.2f})")
    for mine, other, what in (("sonari3", "against", "new output"),
                              ("sonari3_rep", "against_rep", "replacing")):
        if other in cmds:
            med, low, high = median_ratio(cmds[mine].times, cmds[other].times)
            print(f"  sonari3 / OTHER ({what}): {med:.2f} x ({low:.2f}-{high:.2f})")
    print("  x floor: each round's time over the same round's floor; a replacing command"
          " over the durable floor")
    window, block = buffer_bytes(data, bits)
    print(f"  sonari3's buffers: a window of {window / MIB:.2f} MiB (one block of 256 K frames"
          f" and 3 delay steps) and an output block of {block / MIB:.2f} MiB")


def fsync_times(cmds):
    """Each round's cost of one fsync of a clip's output: the durable write's time
    less the plain write's, never below zero."""
    return [max(0.0, durable - plain)
            for durable, plain in zip(cmds["write_sync"].times, cmds["write"].times)]


def print_short_goals(clip_rounds, clip_cmds, clips, batch_rounds, batch_cmds):
    print("Short runs against sox remix 1 1 (its plain mono to stereo), medians of the"
          " pairwise ratios, with their range over the rounds")
    if clip_cmds is None:
        print(f"  {'6. one-second clip, new output':32} not measured")
        print(f"  {'7. one-second clip, replacing':32} not measured")
    else:
        med, low, high = median_ratio(clip_cmds["sonari3"].times, clip_cmds["sox"].times)
        print(f"  {'6. clip, new output / sox':32} {med:6.2f} x  ({low:.2f}-{high:.2f})"
              f"   goal <= {GOAL_CLIP:.2f} x   {verdict(med, GOAL_CLIP)}   {clip_rounds} rounds")
        refs = [sox + fsync for sox, fsync in zip(clip_cmds["sox_rep"].times,
                                                   fsync_times(clip_cmds))]
        med, low, high = median_ratio(clip_cmds["sonari3_rep"].times, refs)
        print(f"  {'7. clip, replacing / sox+fsync':32} {med:6.2f} x  ({low:.2f}-{high:.2f})"
              f"   goal <= {GOAL_CLIP:.2f} x   {verdict(med, GOAL_CLIP)}   {clip_rounds} rounds")
    label = f"8. {clips} clips, batch / sox"
    if batch_cmds is None:
        print(f"  {label:32} not measured")
    else:
        med, low, high = median_ratio(batch_cmds["sonari3"].times, batch_cmds["sox"].times)
        print(f"  {label:32} {med:6.2f} x  ({low:.2f}-{high:.2f})"
              f"   goal <= {GOAL_BATCH:.2f} x   {verdict(med, GOAL_BATCH)}   {batch_rounds} rounds")


def print_short_table(label, cmds, unit, scale):
    print(f"\n{label}")
    print(f"  {'command':38} {'median ' + unit:>10} {'range ' + unit:>17} {'peak MiB':>9}")
    for cmd in cmds.values():
        print(f"  {cmd.name:38} {statistics.median(cmd.times) * scale:10.2f}"
              f" {min(cmd.times) * scale:8.2f}-{max(cmd.times) * scale:8.2f} {cmd.peak:9.2f}")
    if "write_sync" in cmds:
        fsyncs = fsync_times(cmds)
        print(f"  one fsync (the durable write less the plain one): median"
              f" {statistics.median(fsyncs) * scale:.2f} {unit}")
    for mine, other, what in (("sonari3", "against", "new output"),
                              ("sonari3_rep", "against_rep", "replacing")):
        if mine in cmds and other in cmds:
            med, low, high = median_ratio(cmds[mine].times, cmds[other].times)
            print(f"  sonari3 / OTHER ({what}): {med:.2f} x ({low:.2f}-{high:.2f})")
    for mine, ref, what in (("sonari3_rep", "sox_rep", "replacing, against sox's own replacing"),):
        if mine in cmds and ref in cmds:
            med, low, high = median_ratio(cmds[mine].times, cmds[ref].times)
            print(f"  sonari3 / sox ({what}): {med:.2f} x ({low:.2f}-{high:.2f})")
    # The other build's own goals, from the same rounds.
    if "against" in cmds:
        med, low, high = median_ratio(cmds["against"].times, cmds["sox"].times)
        print(f"  OTHER / sox (new output): {med:.2f} x ({low:.2f}-{high:.2f})")
    if "against_rep" in cmds:
        refs = [sox + fsync for sox, fsync in zip(cmds["sox_rep"].times, fsync_times(cmds))]
        med, low, high = median_ratio(cmds["against_rep"].times, refs)
        print(f"  OTHER / (sox + one fsync) (replacing): {med:.2f} x ({low:.2f}-{high:.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/release/sonari3",
                        help="the sonari3 to measure (default: %(default)s)")
    parser.add_argument("--launcher", default=None,
                        help="the spawn_rss launcher (default: bench/spawn_rss beside the"
                             " program, else compiled into the working folder)")
    parser.add_argument("--dir", default=None,
                        help="folder to work in (default: a new one in the system's temporary folder)")
    parser.add_argument("--rounds", type=int, default=7,
                        help="rounds of the timed commands, each command once a round; the"
                             " medians and ranges are over them (default: %(default)s)")
    parser.add_argument("--mib16", type=int, default=256,
                        help="MiB of 16-bit data for the timed goals (0: skip)")
    parser.add_argument("--mib8", type=int, default=128, help="MiB of 8-bit data (0: skip)")
    parser.add_argument("--rss-mib", type=int, default=1024,
                        help="MiB of 16-bit data for the peak-memory goal (0: skip)")
    parser.add_argument("--rss-runs", type=int, default=3,
                        help="runs of the peak-memory measurement; the highest peak is the"
                             " figure (default: %(default)s)")
    parser.add_argument("--no-prime", dest="prime", action="store_false",
                        help="do not prime the free memory before each timed command")
    parser.add_argument("--raw", action="store_true",
                        help="also print every round's time of every command")
    parser.add_argument("--clip-rounds", type=int, default=20,
                        help="rounds of the one-second clip, new and replacing, against sox"
                             " (0: skip; default: %(default)s)")
    parser.add_argument("--batch-clips", type=int, default=200,
                        help="one-second clips in the batch (default: %(default)s)")
    parser.add_argument("--batch-rounds", type=int, default=5,
                        help="rounds of the batch recipe, against the same with sox"
                             " (0: skip; default: %(default)s)")
    parser.add_argument("--against", default=None, metavar="OTHER",
                        help="another sonari3 (an earlier build, say) timed in the same rounds;"
                             " the ratios of --program over it are printed")
    args = parser.parse_args()
    if args.rounds < 1 or args.rss_runs < 1:
        parser.error("--rounds and --rss-runs must be at least 1")
    if min(args.mib16, args.mib8, args.rss_mib, args.clip_rounds, args.batch_rounds) < 0:
        parser.error("sizes and rounds cannot be negative")
    if args.batch_clips < 1:
        parser.error("--batch-clips must be at least 1")
    # The program takes at most 2 GiB of data: twice it must fit a 32-bit length.
    if max(args.mib16, args.mib8, args.rss_mib) >= 2048:
        parser.error("sizes must be below 2048 MiB")
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        parser.error(f"{program} is not an executable program: build it first")
    against = os.path.abspath(args.against) if args.against else None
    if against and not os.access(against, os.X_OK):
        parser.error(f"{against} is not an executable program")

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    scratch = None
    runner = None
    stopped_by = None
    try:
        scratch = Scratch(args.dir)
        runner = Runner(find_launcher(args.launcher, program, scratch))
        true_peak, dd_peak, python_peak = calibrate(runner)
        cmds16 = cmds8 = None
        rss_peaks = []
        if args.mib16:
            cmds16 = bench_rounds(runner, scratch, program, 16, args.mib16, args.rounds,
                                  args.prime, against)
        if args.rss_mib:
            rss_peaks = bench_rss(runner, scratch, program, args.rss_mib, args.rss_runs)
        if args.mib8:
            cmds8 = bench_rounds(runner, scratch, program, 8, args.mib8, args.rounds,
                                 args.prime, against)
        clip_cmds = batch_cmds = None
        short_runs = args.clip_rounds or args.batch_rounds
        if short_runs and not shutil.which("sox"):
            progress("sox is not installed: the short runs, measured against it, are skipped")
        elif short_runs:
            if args.clip_rounds:
                clip_cmds = bench_clips(runner, scratch, program, args.clip_rounds, against)
            if args.batch_rounds:
                batch_cmds = bench_batch(runner, scratch, program, args.batch_clips,
                                         args.batch_rounds, against)

        if args.mib16 or args.mib8 or args.rss_mib:
            print_goals(args.rounds, args.mib16, cmds16, args.rss_mib, rss_peaks, args.prime)
            print(f"  peak memory through {os.path.basename(runner.launcher)}: `true` reads"
                  f" {true_peak:.2f} MiB, dd with a 32 MiB buffer {dd_peak:.2f} MiB;"
                  f" `true` forked from this script would read {python_peak:.2f} MiB")
        if rss_peaks:
            window, block = buffer_bytes(args.rss_mib * MIB, 16)
            print(f"  sonari3's buffers there: {(window + block) / MIB:.2f} MiB"
                  " (the window and one output block, by its block plan); the rest is its"
                  " code, its libraries and what they hold")
        for label, bits, mib, cmds in (("16-bit 44,100 Hz", 16, args.mib16, cmds16),
                                       ("8-bit 44,100 Hz", 8, args.mib8, cmds8)):
            if cmds:
                print_table(label, bits, mib, args.rounds, cmds)
                if args.raw:
                    print_raw(cmds)
        if short_runs:
            if args.mib16 or args.mib8 or args.rss_mib:
                print()
            print_short_goals(args.clip_rounds, clip_cmds, args.batch_clips, args.batch_rounds,
                              batch_cmds)
        for label, cmds, unit, scale in (
                (f"One-second clip (16-bit mono, 44,100 Hz): {args.clip_rounds} rounds",
                 clip_cmds, "ms", 1000.0),
                (f"Batch: {args.batch_clips} one-second clips through the README's recipe"
                 f" (xargs, -P $(nproc)): {args.batch_rounds} rounds", batch_cmds, "s", 1.0)):
            if cmds:
                print_short_table(label, cmds, unit, scale)
                if args.raw:
                    print_raw(cmds, "milliseconds" if unit == "ms" else "seconds", scale)
    except KeyboardInterrupt:
        stopped_by = signal.SIGINT
    except Interrupted as stop:
        stopped_by = stop.signum
    finally:
        # A second signal while cleaning up must not leave the files behind.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        if runner is not None:
            runner.stop()
        if scratch is not None:
            scratch.remove()
    if stopped_by is not None:
        sys.stdout.flush()
        signal.signal(stopped_by, signal.SIG_DFL)
        os.kill(os.getpid(), stopped_by)


if __name__ == "__main__":
    main()
