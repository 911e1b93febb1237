#!/usr/bin/env bash
# Draws docs/effect.png: what sonari3 does to a mono signal.
#
#   docs/plot_effect.sh [--check] [-o PATH] [PATH-TO-SONARI3]
#
# The program defaults to build/app/sonari3 in the source tree. The script writes a
# short 16-bit test input (two clicks at 8,000 Hz), converts it with a delay of
# 0.125 s and an echo gain of 0.5, and draws the input and the two output channels
# one above the other, with the delay step D and its multiples marked.
#
# Every label is computed as the program computes the step: the delay is read as a
# decimal number, kept in single precision, multiplied by the rate in double
# precision and cut toward zero (0.005 s at 8,000 Hz is 0.004999999888 s times 8,000,
# 39.999999106, so D is 39 frames, not 40). Before it draws, the script converts a
# single impulse with the program, for the picture's delay and for a few delays
# where single precision shows, and checks that the echoes sit where the labels say.
#
#   --check   compute and check the labels only: draw nothing (no gnuplot needed)
#   -o PATH   write the picture there instead of docs/effect.png; with --check,
#             write the labels there (one NAME=VALUE a line)
#
# Needs bash and python3; gnuplot to draw (Debian: apt-get install gnuplot-nox).
# Nothing is written into the source tree but the picture. Exits 0 when the labels
# agree with the program, 1 otherwise or on an error.
set -euo pipefail

docs_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(dirname "$docs_dir")

check_only=0
output=
while [[ $# -gt 0 ]]; do
    case $1 in
    --check) check_only=1; shift ;;
    -o) [[ $# -ge 2 ]] || { echo "plot_effect.sh: -o needs a path" >&2; exit 1; }
        output=$2; shift 2 ;;
    -h | --help) sed -n '2,23s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    -*) echo "plot_effect.sh: unknown option $1" >&2; exit 1 ;;
    *) break ;;
    esac
done
[[ $# -le 1 ]] || { echo "plot_effect.sh: one program at most" >&2; exit 1; }
program=${1:-$root_dir/build/app/sonari3}
if [[ -z $output && $check_only -eq 0 ]]; then
    output=$docs_dir/effect.png
fi

# The picture's parameters: 0.125 is exact in single precision, so D is exactly
# rate × delay, 1,000 frames, and every label is a round number of milliseconds.
rate=8000
delay=0.125
gain=0.5

if [[ ! -x $program ]]; then
    echo "plot_effect.sh: $program is not an executable; build it first" >&2
    echo "  (cmake --preset app && cmake --build --preset app)" >&2
    exit 1
fi
tools=(python3)
[[ $check_only -eq 1 ]] || tools+=(gnuplot)
for tool in "${tools[@]}"; do
    if ! command -v "$tool" >/dev/null; then
        echo "plot_effect.sh: $tool is missing (Debian: apt-get install ${tool/gnuplot/gnuplot-nox})" >&2
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The labels, computed by the program's rule, and the check: for each case a 16-bit
# input of silence with one impulse at frame 100 is converted by the program, and
# every nonzero sample of the output must be where the rule puts it, with the value
# it gives: left x(i) + g·x(i − 2D), right x(i − D) − g·x(i − 3D), and the
# undelayed input in the right channel's first D frames.
python3 - "$program" "$work" "$rate" "$delay" "$gain" >"$work/labels" <<'EOF'
import math, os, struct, subprocess, sys, wave

program, work, rate, delay, gain = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]

def single(text):
    """A decimal number as the program keeps it: read to double, rounded to single."""
    return struct.unpack("<f", struct.pack("<f", float(text)))[0]

def step(rate, delay_text):
    """The delay step D in frames: the single-precision delay times the rate, in
    double precision, cut toward zero."""
    return math.trunc(rate * single(delay_text))

def nonzero(samples):
    return {i: v for i, v in enumerate(samples) if v != 0}

def converted(rate, delay_text, gain_text, frames, at, height):
    mono = [0] * frames
    mono[at] = height
    source, target = os.path.join(work, "impulse.wav"), os.path.join(work, "impulse-stereo.wav")
    with wave.open(source, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % frames, *mono))
    run = subprocess.run([program, source, target, delay_text, gain_text],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env=dict(os.environ, LC_ALL="C.UTF-8"))
    if run.returncode != 0:
        sys.exit("plot_effect.sh: %s refused the impulse (status %d):\n%s"
                 % (program, run.returncode, run.stdout.decode("utf-8", "replace")))
    with wave.open(target, "rb") as w:
        if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (2, 2, rate):
            sys.exit("plot_effect.sh: the output is not 16-bit stereo at %d Hz" % rate)
        n = w.getnframes()
        values = struct.unpack("<%dh" % (2 * n), w.readframes(n))
    return values[0::2], values[1::2]

# The picture's delay, then delays whose single-precision value lies below the
# decimal one (so D is one less than the decimal product) or just above it.
cases = [(rate, delay), (8000, "0.005"), (44100, "0.03"), (48000, "0.001")]
at, height = 100, 16384
failures = 0
for case_rate, case_delay in cases:
    d = step(case_rate, case_delay)
    echo = math.trunc(float(single(gain)) * height)
    left_expected = {at: height}
    right_expected = {at + d: height}
    if d > 0:
        left_expected[at + 2 * d] = left_expected.get(at + 2 * d, 0) + echo
        right_expected[at + 3 * d] = right_expected.get(at + 3 * d, 0) - echo
        if at < d:
            right_expected[at] = height
    left, right = converted(case_rate, case_delay, gain, at + 3 * d + 50, at, height)
    found = (nonzero(left), nonzero(right))
    what = "%d Hz, delay %s s: D = %d frames" % (case_rate, case_delay, d)
    if found != (left_expected, right_expected):
        failures += 1
        print("plot_effect.sh: %s by the rule, but an impulse at frame %d comes back at\n"
              "  left %s, right %s (frame: sample)\n  where the rule puts left %s, right %s"
              % (what, at, found[0], found[1], left_expected, right_expected), file=sys.stderr)
    else:
        print("ok: %s; an impulse at frame %d comes back at %d (right), %d (left) and "
              "%d (right, -g)" % (what, at, at + d, at + 2 * d, at + 3 * d), file=sys.stderr)
if failures:
    sys.exit("plot_effect.sh: %d of %d delays disagree with the program" % (failures, len(cases)))

# The labels of the picture.
d = step(rate, delay)
def ms(frames):
    return "%g" % (1000.0 * frames / rate)
print("rate=%d" % rate)
print("delay=%s" % delay)
print("gain=%s" % gain)
print("D_frames=%d" % d)
for k in (1, 2, 3):
    print("D%d_ms=%s" % (k, ms(k * d)))
    print("D%d_label=%sD = %s frames = %s ms" % (k, "" if k == 1 else k, "{:,}".format(k * d), ms(k * d)))
print("title=sonari3 in.wav out.wav %s %s  (%s Hz, 16 bits: D = %s frames = %s ms, g = %s)"
      % (delay, gain, "{:,}".format(rate), "{:,}".format(d), ms(d), gain))
EOF

if [[ $check_only -eq 1 ]]; then
    if [[ -n $output ]]; then
        cp "$work/labels" "$output"
        echo "wrote $output"
    else
        cat "$work/labels"
    fi
    exit 0
fi

label() { sed -n "s/^$1=//p" "$work/labels"; }
d_frames=$(label D_frames)
d_ms=$(label D1_ms)
d1_label=$(label D1_label)
d2_label=$(label D2_label)
d3_label=$(label D3_label)
title=$(label title)

# The test input: 10 steps of silence with two short positive clicks (raised-cosine
# pulses of about a quarter step) one step and six steps in. A one-signed pulse shows
# the sign of each echo at a glance, and five steps between the clicks keep every
# echo apart. The clicks' centres, in ms, go to the picture.
python3 - "$work/input.wav" "$rate" "$d_frames" >"$work/centres" <<'EOF'
import math, struct, sys, wave

path, rate, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
frames = 10 * d
signal = [0] * frames
width = max(3, d * 9 // 40) | 1            # samples per click, odd: one peak sample
for start, height in ((d, 20000), (6 * d, 14000)):
    for k in range(width):
        shape = 0.5 - 0.5 * math.cos(2 * math.pi * (k + 1) / (width + 1))
        signal[start + k] = round(height * shape)
    print("%g" % (1000.0 * (start + width // 2) / rate))
with wave.open(path, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(struct.pack("<%dh" % frames, *signal))
EOF
{ read -r c1; read -r c2; } <"$work/centres"

# The conversion. The report goes to a log that is shown only if something fails.
if ! LC_ALL=C.UTF-8 "$program" "$work/input.wav" "$work/stereo.wav" "$delay" "$gain" \
        >"$work/report.txt" 2>&1; then
    cat "$work/report.txt" >&2
    echo "plot_effect.sh: $program failed" >&2
    exit 1
fi

# Both files as columns for gnuplot: time in ms, input, left, right (full scale = 1).
python3 - "$work/input.wav" "$work/stereo.wav" "$work/samples.dat" <<'EOF'
import struct, sys, wave

def read(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2
        n, channels, rate = w.getnframes(), w.getnchannels(), w.getframerate()
        values = struct.unpack("<%dh" % (n * channels), w.readframes(n))
    return rate, [values[c::channels] for c in range(channels)]

rate, (mono,) = read(sys.argv[1])
out_rate, (left, right) = read(sys.argv[2])
assert out_rate == rate and len(left) == len(mono)
with open(sys.argv[3], "w") as f:
    f.write("# t_ms input left right\n")
    for i, (x, l, r) in enumerate(zip(mono, left, right)):
        f.write("%.4f %.5f %.5f %.5f\n" % (1000.0 * i / rate, x / 32768, l / 32768, r / 32768))
EOF

if gnuplot -e 'set terminal' 2>&1 | grep -qw pngcairo; then
    terminal="pngcairo size 900,600 font 'DejaVu Sans,10'"
else
    terminal="png size 900,600"
fi

# Positions are in ms; D is the step, c1 and c2 the clicks' centres.
gnuplot <<EOF
set terminal $terminal
set output '$output'
data = '$work/samples.dat'
D = $d_ms
c1 = $c1
c2 = $c2
off = 0.13 * D

set multiplot layout 3,1 title "$title"
set xrange [0:10 * D]
set yrange [-0.45:0.85]
set ytics -0.4, 0.4
set xtics 0, D
set grid xtics ytics lc rgb '#dddddd'
set key off
set lmargin 12
set rmargin 3
set tmargin 1.5
set bmargin 1
set format x ''
set style line 1 lc rgb '#000000' lw 1.6
set style line 2 lc rgb '#1f6fb4' lw 1.6
set style line 3 lc rgb '#c0392b' lw 1.6
set style arrow 1 heads size D / 8, 20 lc rgb '#555555'
# The input clicks' centres, drawn in every panel for reference.
set style arrow 2 nohead dt 2 lc rgb '#999999'
# A step's label hides the lines behind it.
set style textbox opaque noborder margins 2, 0
set arrow 11 from c1, graph 0 to c1, graph 1 as 2
set arrow 12 from c2, graph 0 to c2, graph 1 as 2

# Input.
set ylabel "input x"
set label 1 "x(t)" at c1 + off, 0.62
set label 2 "x(t)" at c2 + off, 0.45
plot data using 1:2 with lines ls 1
unset label

# Left: the signal plus an echo 2D later with the same sign.
set ylabel "left"
set label 1 "x(t)" at c1 + off, 0.62
set label 2 "+g x(t-2D)" at c1 + 2 * D + off, 0.36
set label 3 "x(t)" at c2 + off, 0.45
set label 4 "+g x(t-2D)" at c2 + 2 * D + off, 0.28
set arrow 1 from c1, -0.25 to c1 + 2 * D, -0.25 as 1
set label 5 "$d2_label" at c1 + D, -0.35 center boxed front
plot data using 1:3 with lines ls 2
unset label
unset arrow 1

# Right: the signal D later, minus an echo 3D later.
set ylabel "right"
set format x '%g'
set xlabel "time [ms]"
set bmargin 3.5
set label 1 "x(t-D)" at c1 + D + off, 0.62
set label 2 "-g x(t-3D)" at c1 + 3 * D + off, -0.34
set label 3 "x(t-D)" at c2 + D + off, 0.45
set label 4 "-g x(t-3D)" at c2 + 3 * D - off, -0.34 right
set arrow 1 from c1, -0.25 to c1 + D, -0.25 as 1
set label 5 "$d1_label" at c1 + D / 2, -0.35 center boxed front
set arrow 2 from c2, 0.68 to c2 + 3 * D, 0.68 as 1
set label 6 "$d3_label" at c2 + 1.5 * D, 0.68 center boxed front
plot data using 1:4 with lines ls 3
unset multiplot
EOF

echo "wrote $output"
