#!/usr/bin/env bash
# The Windows build under Wine against the Linux build: the same conversions and
# refusals give the same output files byte for byte, the same exit status, and the
# same console bytes once each line feed is a CR LF (the Windows console streams are
# text streams). The console is Shift_JIS on both sides (Wine's processes have no
# console, so the program takes the console's code page as 0). Where a path is not
# ASCII the two differ by design: the Linux build prints the path's own bytes, the
# Windows build the path in Shift_JIS; that case is checked on its own.
#
# usage: tests/wine_e2e.sh LINUX_PROGRAM WINDOWS_EXE
# Needs wine64 (/usr/lib/wine/wine64) and python3. The Wine prefix lives beside the
# .exe; one wineserver serves the whole run.
set -euo pipefail

linux=$(realpath "$1")
exe=$(realpath "$2")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver64

export WINEPREFIX="$(dirname "$exe")/wineprefix"
export WINEDEBUG=-all
work=$(mktemp -d)
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p
# The first start makes the prefix; its messages are no part of any run.
"$wine" cmd /c exit >/dev/null 2>&1 || true

mkdir -p "$work/inputs"
python3 - "$work/inputs" "$source_dir/examples/clicks.wav" <<'EOF'
import os, shutil, struct, sys
out, example = sys.argv[1], sys.argv[2]

def noise(n, seed):
    x = seed * 2654435761 % 2**32 or 1
    b = bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) % 2**31
        b.append(x >> 16 & 0xFF)
    return bytes(b)

def chunk(cid, body, length=None):
    return cid + struct.pack('<I', len(body) if length is None else length) + body

def fmt(tag=1, channels=1, rate=22050, bits=16):
    align = channels * (bits // 8)
    return chunk(b'fmt ', struct.pack('<HHIIHH', tag, channels, rate, rate * align, align, bits))

def wave(*chunks, form=b'WAVE', tag=b'RIFF'):
    body = form + b''.join(chunks)
    return tag + struct.pack('<I', len(body)) + body

files = {
    'pcm16.wav': wave(fmt(bits=16), chunk(b'data', noise(1200 * 1000, 1))),
    'pcm8.wav': wave(fmt(rate=8000, bits=8), chunk(b'data', noise(70000, 2))),
    'chunks.wav': wave(fmt(rate=44100), chunk(b'LIST', noise(26, 3)), chunk(b'data', noise(9001, 4)),
                       chunk(b'cue ', noise(28, 5))),
    'rifx.wav': wave(fmt(), chunk(b'data', noise(100, 6)), tag=b'RIFX'),
    'avi.wav': wave(fmt(), chunk(b'data', noise(100, 7)), form=b'AVI '),
    'float.wav': wave(fmt(tag=3, bits=32), chunk(b'data', noise(400, 8))),
    'stereo.wav': wave(fmt(channels=2), chunk(b'data', noise(400, 9))),
    'short.wav': wave(fmt(), chunk(b'data', noise(100, 10), length=5000)),
    'empty.wav': b'',
}
for name, data in files.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
shutil.copy(example, os.path.join(out, 'clicks.wav'))
os.mkdir(os.path.join(out, 'inputs-folder'))
EOF

failures=0
runs=0

# Runs one case on both builds, each in a fresh copy of the inputs, and compares.
#   check NAME ARG...   (arguments are paths relative to the copy, or parameters)
check() {
    local name=$1
    shift
    runs=$((runs + 1))
    local side
    for side in linux windows; do
        rm -rf "$work/$side"
        cp -r "$work/inputs" "$work/$side"
        printf 'old output' >"$work/$side/old.wav"
    done
    local linuxStatus=0 windowsStatus=0
    (cd "$work/linux" && LC_ALL=C "$linux" "$@" >../linux.out 2>../linux.err) || linuxStatus=$?
    (cd "$work/windows" && "$wine" "$exe" "$@" >../windows.out 2>../windows.err) || windowsStatus=$?
    local problems=()
    [ "$linuxStatus" = "$windowsStatus" ] || problems+=("status $linuxStatus on Linux, $windowsStatus under Wine")
    sed 's/$/\r/' "$work/linux.out" | cmp -s - "$work/windows.out" || problems+=("standard output differs")
    sed 's/$/\r/' "$work/linux.err" | cmp -s - "$work/windows.err" || problems+=("standard error differs")
    # Every file the runs left, byte for byte, and no other file.
    if ! diff -r "$work/linux" "$work/windows" >/dev/null; then
        problems+=("the files left differ: $(diff -rq "$work/linux" "$work/windows" | head -3 | tr '\n' ' ')")
    fi
    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok   $name (status $linuxStatus)"
    else
        failures=$((failures + 1))
        echo "FAIL $name: ${problems[*]}"
        sed -n '1,12p' "$work/windows.err" | cat -A | head -12
    fi
}

check "the example" clicks.wav out.wav
check "16-bit, several blocks" pcm16.wav out.wav
check "8-bit" pcm8.wav out.wav
check "chunks before and after the data" chunks.wav out.wav
check "delay and gain given" pcm16.wav out.wav 0.001 -0.7
check "delay only" pcm8.wav out.wav 0.5
check "an existing output is replaced" pcm16.wav old.wav
check "in place" chunks.wav chunks.wav
check "no arguments: the usage text"
check "one argument: the usage text" pcm16.wav
check "refused: not RIFF" rifx.wav out.wav
check "refused: not WAVE" avi.wav out.wav
check "refused: not PCM" float.wav out.wav
check "refused: not mono" stereo.wav out.wav
check "refused: data past the end" short.wav out.wav
check "refused: an empty file" empty.wav out.wav
check "refused: no such input" missing.wav out.wav
check "refused: a negative delay" pcm16.wav out.wav -1
check "refused: an infinite gain" pcm16.wav out.wav 0.03 1e39
check "refused: a delay too long for the rule" pcm16.wav out.wav 1e9
check "refused: an output in a missing folder" pcm8.wav no/such/out.wav
check "refused: a folder as output" pcm8.wav inputs-folder
check "refused: a folder as input" inputs-folder out.wav

# A Japanese file name reaches the file, and the report shows it in Shift_JIS.
runs=$((runs + 1))
rm -rf "$work/japanese" && cp -r "$work/inputs" "$work/japanese"
status=0
(cd "$work/japanese" && cp clicks.wav 録音.wav &&
    "$wine" "$exe" 録音.wav 出力.wav >../japanese.out 2>../japanese.err) || status=$?
(cd "$work/japanese" && LC_ALL=C "$linux" clicks.wav linux.wav >/dev/null 2>&1)
hex() { od -An -tx1 | tr -d ' \n'; }
# "\nファイル名[録音.wav]\n", and "[録音.wav] を [出力.wav]" in the confirmation.
name_line=$(printf '\r\n\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc[\x98\x5e\x89\xb9.wav]\r\n' | hex)
confirmation=$(printf '[\x98\x5e\x89\xb9.wav] \x82\xf0 [\x8f\x6f\x97\xcd.wav]' | hex)
shown=$(hex <"$work/japanese.out")
if [ "$status" = 0 ] && [ "${shown:0:${#name_line}}" = "$name_line" ] &&
    [[ "$shown" == *"$confirmation"* ]] && cmp -s "$work/japanese/出力.wav" "$work/japanese/linux.wav"; then
    echo "ok   a Japanese file name, shown in Shift_JIS"
else
    failures=$((failures + 1))
    echo "FAIL a Japanese file name (status $status): $(head -c 40 "$work/japanese.out" | od -An -tx1)"
fi

# A character that Shift_JIS cannot hold shows as "?", and the file is still found.
runs=$((runs + 1))
status=0
(cd "$work/japanese" && cp clicks.wav café.wav &&
    "$wine" "$exe" café.wav café-stereo.wav >../accent.out 2>../accent.err) || status=$?
name_line=$(printf '\r\n\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc[caf?.wav]\r\n' | hex)
shown=$(hex <"$work/accent.out")
if [ "$status" = 0 ] && [ "${shown:0:${#name_line}}" = "$name_line" ] &&
    cmp -s "$work/japanese/café-stereo.wav" "$work/japanese/linux.wav"; then
    echo "ok   a name Shift_JIS cannot hold, shown with ?"
else
    failures=$((failures + 1))
    echo "FAIL a name Shift_JIS cannot hold (status $status): $(head -c 40 "$work/accent.out" | od -An -tx1)"
fi

echo "$runs cases under Wine, $failures failed"
[ "$failures" -eq 0 ]
