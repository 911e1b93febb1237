#!/usr/bin/env bash
# The Windows build under Wine against the Linux build: the same conversions and
# refusals give the same output files byte for byte, the same exit status, and the
# same console bytes once each line feed is a CR LF (the Windows console streams are
# text streams). The console is Shift_JIS on both sides (Wine's processes have no
# console, so the program takes the console's code page as 0). Where a path is not
# ASCII the two differ by design: the Linux build prints the path's own bytes, the
# Windows build the path in Shift_JIS; that case is checked on its own.
#
# Then what only the Windows code does, as far as Wine can show it: the old output's
# attributes kept, paths over 260 characters, an empty output path and NUL, standard
# streams with no handle, the input held against writers and renames (Wine enforces
# share modes between its processes), an output replaced only if it is the file found
# and a new one moved in over nothing, the input's path checked before the commit, and
# a run ended by SIGKILL (what TerminateProcess does), by SIGINT (Wine's Ctrl-C) or by
# a refusal after its temporary file exists, which leaves nothing behind. Wine cannot
# show a read-only output (it ignores the attribute for root), the ACL that Windows'
# ReplaceFileW merges, a console event after the commit has begun, a file swapped in
# between the commit's last check and ReplaceFileW (undone after it), or a dead number
# kept by the C runtime (Wine's checks what it inherits).
#
# usage: tests/wine_e2e.sh LINUX_PROGRAM WINDOWS_EXE
# Needs wine64 (/usr/lib/wine/wine64), python3 and about 1 GiB of room in the
# temporary folder. The Wine prefix lives beside the .exe; one wineserver serves the
# whole run.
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

# The cause line after a failure's text ("原因: ..." in Shift_JIS) names the system's
# own error, which differs between the builds (ENOENT, ERROR_FILE_NOT_FOUND): the
# console's text is compared without those lines, their count must agree, and the
# Windows names are checked on their own below.
sans_cause() { LC_ALL=C sed '/^\x8c\xb4\x88\xf6: /d'; }
causes() { LC_ALL=C grep -c -P '^\x8c\xb4\x88\xf6: ' "$1" || true; }
# The system's name on the last cause line of a file of console text.
cause_name() { LC_ALL=C sed -n 's/^\x8c\xb4\x88\xf6: .*(\([A-Z_0-9]*\))\r\{0,1\}$/\1/p' "$1" | tail -n 1; }
# True when a Linux run's standard error (LF) and a Windows run's (CR LF) are the
# same text but for the names in their cause lines.
same_but_causes() {
    sed 's/$/\r/' "$1" | sans_cause >"$work/linux.cmp"
    sans_cause <"$2" >"$work/windows.cmp"
    cmp -s "$work/linux.cmp" "$work/windows.cmp" && [ "$(causes "$1")" = "$(causes "$2")" ]
}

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
    same_but_causes "$work/linux.err" "$work/windows.err" || problems+=("standard error differs")
    if compgen -G "$work/windows/.sonari3-*" >/dev/null; then
        problems+=("a hidden temporary file was left")
    fi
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

# ---------------------------------------------------------------------------
# The Windows code on its own

pass() { echo "ok   $1"; }
fail() {
    failures=$((failures + 1))
    echo "FAIL $1: $2"
}
hidden_left() { compgen -G "$1/.sonari3-*" >/dev/null; }

# The Windows build names Windows' errors on its cause lines: a missing input, a
# missing folder, and (through the program with the fault seam, where built) a full
# disk when the output's temporary file is made.
named_cause() {
    local name=$1 expected=$2 faults=$3
    shift 3
    runs=$((runs + 1))
    rm -rf "$work/named" && cp -r "$work/inputs" "$work/named"
    printf 'old output' >"$work/named/old.wav"
    local program=$exe
    [ -z "$faults" ] || program=$(dirname "$exe")/sonari3_seam.exe
    status=0
    (cd "$work/named" && SONARI3_FAULTS=$faults "$wine" "$program" "$@" >../named.out \
        2>../named.err) || status=$?
    if [ "$status" = 255 ] && [ "$(cause_name "$work/named.err")" = "$expected" ]; then
        pass "the cause named as Windows names it: $name ($expected)"
    else
        fail "the cause of $name" "status $status, named '$(cause_name "$work/named.err")', not $expected"
    fi
}
named_cause "a missing input" ERROR_FILE_NOT_FOUND "" missing.wav out.wav
named_cause "a missing folder" ERROR_PATH_NOT_FOUND "" pcm8.wav no/such/out.wav
# What the system answered is kept, not flattened into a write fault: a creation
# refused, a write-protected disk, a disk full at the creation, while the data is
# written, and at the sync before a replacement.
if [ -f "$(dirname "$exe")/sonari3_seam.exe" ]; then
    named_cause "a creation refused" ERROR_ACCESS_DENIED "Create:0:5" pcm8.wav out.wav
    named_cause "a write-protected disk" ERROR_WRITE_PROTECT "Create:0:19" pcm8.wav out.wav
    named_cause "a full disk" ERROR_DISK_FULL "Create:0:112" pcm8.wav out.wav
    named_cause "a disk that fills while written" ERROR_DISK_FULL "Write:1:112" pcm8.wav out.wav
    named_cause "a sync that fails before a replacement" ERROR_DISK_FULL "Sync:1:112" pcm8.wav old.wav
fi
# The console bytes of a Linux run as the Windows build prints them.
crlf() { sed 's/$/\r/' "$1"; }

# The example converted by the Linux build: what every Windows conversion of it
# below must give.
(cd "$work/inputs" && LC_ALL=C "$linux" clicks.wav ../reference.wav >/dev/null 2>&1)

# The attribute letters Wine's attrib shows for a file (what precedes its drive).
attributes() {
    (cd "$1" && "$wine" attrib "$2" >"$work/attrib.out" 2>&1) || true
    local line
    line=$(head -n 1 "$work/attrib.out" | tr -d '\r')
    echo "${line%%?:\\*}" | tr -d ' '
}

# A replaced output keeps the old file's hidden and system attributes (Wine's
# ReplaceFileW merges nothing: the program copies them itself); a new one, made
# under a hidden name beginning with a dot, shows none.
dir=$work/attributes
rm -rf "$dir" && mkdir "$dir" && cp "$work/inputs/clicks.wav" "$dir/"
printf 'old output' >"$dir/old.wav"
# Wine's attrib takes one attribute a call.
(cd "$dir" && "$wine" attrib +h old.wav >"$work/attrib.out" 2>&1 &&
    "$wine" attrib +s old.wav >"$work/attrib.out" 2>&1) || true
before=$(attributes "$dir" old.wav)
# Both letters, in whatever order attrib shows them.
both() { [[ "$1" == *H* && "$1" == *S* ]]; }
if ! both "$before"; then
    echo "skip attributes kept: Wine could not set them here (attrib shows '$before'; the file system may hold no user extended attributes)"
else
    runs=$((runs + 1))
    status=0
    (cd "$dir" && "$wine" "$exe" clicks.wav old.wav >../attr.out 2>&1 &&
        "$wine" "$exe" clicks.wav new.wav >../attr.out 2>&1) || status=$?
    after=$(attributes "$dir" old.wav)
    fresh=$(attributes "$dir" new.wav)
    if [ "$status" = 0 ] && cmp -s "$dir/old.wav" "$work/reference.wav" &&
        cmp -s "$dir/new.wav" "$work/reference.wav" && both "$after" &&
        [[ "$fresh" != *H* && "$fresh" != *S* ]] && ! hidden_left "$dir"; then
        pass "attributes kept: hidden and system on a replaced output, none on a new one"
    else
        fail "attributes kept" "status $status, old output '$before' then '$after', new output '$fresh'"
    fi
fi

# Paths over 260 characters: a new output, a replaced one and a conversion in place.
runs=$((runs + 1))
long=long
for i in $(seq -w 1 11); do long+=/folder-with-a-long-name-$i; done
rm -rf "$work/long" && mkdir -p "$work/$long"
cp "$work/inputs/clicks.wav" "$work/$long/in.wav"
out=$long/output-with-a-long-name.wav
results=()
for case in new replaced; do
    [ "$case" = new ] || printf 'old output' >"$work/$out"
    status=0
    (cd "$work" && "$wine" "$exe" "$long/in.wav" "$out" >long.out 2>&1) || status=$?
    cmp -s "$work/$out" "$work/reference.wav" || status="$status, other bytes"
    results+=("$case: $status")
done
status=0
(cd "$work" && "$wine" "$exe" "$long/in.wav" "$long/in.wav" >long.out 2>&1) || status=$?
cmp -s "$work/$long/in.wav" "$work/reference.wav" || status="$status, other bytes"
results+=("in place: $status")
if [ "${results[*]}" = "new: 0 replaced: 0 in place: 0" ] && ! hidden_left "$work/$long"; then
    pass "a path of ${#out} characters: new, replaced and in place"
else
    fail "a path of ${#out} characters" "${results[*]}"
fi

# An empty output path is refused as an output that cannot be opened, before any file
# is made; NUL, a device, is written whatever it is. Each prints what the Linux build
# prints for its own counterpart (a path in a missing folder, /dev/null).
runs=$((runs + 1))
rm -rf "$work/empty" && mkdir "$work/empty" && cp "$work/inputs/clicks.wav" "$work/empty/"
status=0
(cd "$work/empty" && "$wine" "$exe" clicks.wav "" >../empty.out 2>../empty.err) || status=$?
(cd "$work/inputs" && LC_ALL=C "$linux" clicks.wav no/such/out.wav >../linux.out 2>../linux.err) || true
if [ "$status" = 255 ] && crlf "$work/linux.out" | cmp -s - "$work/empty.out" &&
    sed 's#no/such/out.wav##' "$work/linux.err" | sans_cause >"$work/linux.cmp" &&
    sans_cause <"$work/empty.err" | cmp -s <(sed 's/$/\r/' "$work/linux.cmp") - &&
    [ "$(ls -A "$work/empty")" = clicks.wav ]; then
    pass "refused: an empty output path, nothing made"
else
    fail "an empty output path" "status $status, files: $(ls -A "$work/empty" | tr '\n' ' ')"
fi
runs=$((runs + 1))
status=0
(cd "$work/empty" && "$wine" "$exe" clicks.wav NUL >../nul.out 2>../nul.err) || status=$?
(cd "$work/inputs" && LC_ALL=C "$linux" clicks.wav /dev/null >../linux.out 2>../linux.err)
if [ "$status" = 0 ] && crlf "$work/linux.out" | sed 's#/dev/null#NUL#' | cmp -s - "$work/nul.out" &&
    crlf "$work/linux.err" | cmp -s - "$work/nul.err" && [ "$(ls -A "$work/empty")" = clicks.wav ]; then
    pass "NUL as output"
else
    fail "NUL as output" "status $status, files: $(ls -A "$work/empty" | tr '\n' ' ')"
fi

# Standard streams that name no open handle: NULL, a number this process has no handle
# under given as a standard handle, and such a number passed through the C runtime's
# own inheritance, marked as a pipe. The next file the program opened could get that
# number, and the console text would go into it: the program points such a stream at
# NUL first. Wine shows what it can: its CreateProcess passes a dead standard handle
# as NULL and its C runtime checks inherited numbers, so the runs below show a NULL
# stream's text lost, the output exact and no other file changed, not the number
# itself coming back. A small launcher sets the streams up; it needs MinGW-w64's C
# compiler, and without one these cases are skipped.
mingw_cc=$(command -v x86_64-w64-mingw32-gcc-posix || command -v x86_64-w64-mingw32-gcc || true)
if [ -z "$mingw_cc" ]; then
    echo "skip standard streams with no handle: no MinGW-w64 C compiler"
else
    mkdir "$work/tools"
    cat >"$work/tools/launch.c" <<'LAUNCHER'
/* launch OUT ERR COMMAND: runs COMMAND with its standard output and error as given:
   "null", "std:HEX" (that number as the standard handle) or "crt:HEX" (that number
   in the C runtime's inherited table, marked open and a pipe). Exits with its status. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 4) return 254;
    STARTUPINFOA start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE* streams[3] = {&start.hStdInput, &start.hStdOutput, &start.hStdError};
    /* The runtime's table: a count, a flag byte for each number, then the handles. */
    static BYTE table[sizeof(unsigned) + 3 + 3 * sizeof(HANDLE)];
    const unsigned count = 3;
    const HANDLE none = INVALID_HANDLE_VALUE;
    memcpy(table, &count, sizeof count);
    for (int i = 0; i < 3; ++i) memcpy(table + sizeof count + 3 + i * sizeof none, &none, sizeof none);
    for (int i = 1; i <= 2; ++i) {
        const HANDLE number = (HANDLE)(uintptr_t)strtoull(argv[i] + 4, NULL, 16);
        if (strcmp(argv[i], "null") == 0) {
            *streams[i] = NULL;
        } else if (strncmp(argv[i], "std:", 4) == 0) {
            *streams[i] = number;
        } else if (strncmp(argv[i], "crt:", 4) == 0) {
            table[sizeof count + i] = 0x01 | 0x08; /* FOPEN | FPIPE */
            memcpy(table + sizeof count + 3 + i * sizeof number, &number, sizeof number);
            start.cbReserved2 = sizeof table;
            start.lpReserved2 = table;
        } else {
            return 254;
        }
    }
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, argv[3], NULL, NULL, TRUE, 0, NULL, NULL, &start, &process)) return 253;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 253;
    GetExitCodeProcess(process.hProcess, &status);
    return (int)status;
}
LAUNCHER
    "$mingw_cc" -O1 -o "$work/tools/launch.exe" "$work/tools/launch.c"
    # CreateProcess finds the program beside the launcher.
    cp "$exe" "$work/tools/sonari3.exe"
    dir=$work/streams
    for streams in "null null" "std:34 std:38" "crt:34 crt:38"; do
        runs=$((runs + 1))
        rm -rf "$dir" && mkdir "$dir" && cp "$work/inputs/clicks.wav" "$dir/"
        status=0
        # shellcheck disable=SC2086
        (cd "$dir" && "$wine" ../tools/launch.exe $streams "sonari3.exe clicks.wav out.wav" \
            >../streams.out 2>../streams.err) || status=$?
        files=$(ls -A "$dir" | tr '\n' ' ')
        if [ "$status" = 0 ] && cmp -s "$dir/out.wav" "$work/reference.wav" &&
            cmp -s "$dir/clicks.wav" "$work/inputs/clicks.wav" && [ "$files" = "clicks.wav out.wav " ]; then
            pass "standard output and error $streams: the output exact, no other file changed"
        else
            fail "standard output and error $streams" "status $status, files: $files"
        fi
    done
    # A NULL stream's text is lost: none of it reaches the launcher's own streams.
    runs=$((runs + 1))
    status=0
    (cd "$dir" && "$wine" ../tools/launch.exe null null "sonari3.exe clicks.wav again.wav" \
        >../streams.out 2>../streams.err) || status=$?
    if [ "$status" = 0 ] && [ ! -s "$work/streams.out" ] && [ ! -s "$work/streams.err" ] &&
        cmp -s "$dir/again.wav" "$work/reference.wav"; then
        pass "NULL standard output and error: the text lost, the output exact"
    else
        fail "NULL standard output and error" "status $status, $(cat "$work/streams.out" "$work/streams.err" | wc -c) bytes of text"
    fi
fi

# A writer that holds the input already (cmd's redirection, kept open by find reading
# a FIFO) makes the input's open fail, as a missing input's does.
runs=$((runs + 1))
dir=$work/held
rm -rf "$dir" && mkdir "$dir" && cp "$work/inputs/clicks.wav" "$dir/held.wav"
mkfifo "$work/held.fifo"
(cd "$dir" && exec "$wine" cmd /c 'echo ready>..\ready.txt& find "never" >>held.wav' \
    <"$work/held.fifo" >"$work/holder.out" 2>&1) &
holder=$!
exec 9>"$work/held.fifo"
for _ in $(seq 600); do [ -e "$work/ready.txt" ] && break; sleep 0.05; done
# cmd opens the redirection right after the line before it.
sleep 2
status=0
(cd "$dir" && "$wine" "$exe" held.wav out.wav >../held.out 2>../held.err) || status=$?
exec 9>&-
wait "$holder" || true
mkdir -p "$work/nothing"
(cd "$work/nothing" && LC_ALL=C "$linux" held.wav out.wav >../linux.out 2>../linux.err) || true
if [ "$status" = 255 ] && crlf "$work/linux.out" | cmp -s - "$work/held.out" &&
    same_but_causes "$work/linux.err" "$work/held.err" &&
    [ "$(cause_name "$work/held.err")" = ERROR_SHARING_VIOLATION ] &&
    cmp -s "$dir/held.wav" "$work/inputs/clicks.wav" && [ "$(ls -A "$dir")" = held.wav ]; then
    pass "refused: an input a writer holds"
else
    fail "an input a writer holds" "status $status, files: $(ls -A "$dir" | tr '\n' ' ')"
fi

# Runs caught in the middle: a 256 MiB input (sparse), converted over an old output.
python3 - "$work/big.wav" <<'EOF'
import struct, sys
n = 256 << 20
with open(sys.argv[1], 'wb') as f:
    f.write(b'RIFF' + struct.pack('<I', 36 + n) + b'WAVE' +
            b'fmt ' + struct.pack('<IHHIIHH', 16, 1, 1, 44100, 88200, 2, 16) +
            b'data' + struct.pack('<I', n))
    f.truncate(44 + n)
EOF
(cd "$work" && LC_ALL=C "$linux" big.wav big-linux.wav >/dev/null 2>&1)
big_sum=$(sha1sum <"$work/big-linux.wav")
rm -f "$work/big-linux.wav"

# Starts the Windows build converting a copy of the big input in $work/run into
# OUTPUT (out.wav unless given; over an old output, unless the second argument is
# "new" or OUTPUT is the input itself), and stops it (SIGSTOP) once its hidden
# temporary file holds data (the file is marked for deletion a moment after it is
# created, and SIGKILL in between would leave it); pid is the run. 1 when the run
# could not be caught so.
catch_run() {
    local output=${1:-out.wav}
    rm -rf "$work/run" && mkdir "$work/run"
    cp --sparse=always "$work/big.wav" "$work/run/big.wav"
    if [ "${2:-}" != new ] && [ "$output" != big.wav ]; then
        printf 'old output' >"$work/run/$output"
    fi
    (cd "$work/run" && exec "$wine" "$exe" big.wav "$output" >../run.out 2>../run.err) &
    pid=$!
    local _ file
    for _ in $(seq 1000); do
        file=$(compgen -G "$work/run/.sonari3-*" || true)
        if [ -n "$file" ] && [ -s "$file" ]; then
            kill -STOP "$pid"
            return 0
        fi
        sleep 0.01
    done
    return 1
}

# What a run caught by catch_run left: old when the old output and nothing else is
# there, new when the new output is; the other cases show as they are.
left() {
    local _
    # The wineserver closes a killed process's handles, and so removes its files, soon after.
    for _ in $(seq 50); do hidden_left "$work/run" || break; sleep 0.1; done
    if hidden_left "$work/run"; then
        echo "a hidden file of $(stat -c %s "$work"/run/.sonari3-* | tr '\n' ' ')bytes"
    elif printf 'old output' | cmp -s - "$work/run/out.wav"; then
        echo old
    elif [ "$(sha1sum <"$work/run/out.wav")" = "$big_sum" ]; then
        echo new
    else
        echo "another output"
    fi
}

# A writer that comes during the run is turned away, and the run completes.
runs=$((runs + 1))
if catch_run; then
    (cd "$work/run" && "$wine" cmd /c 'echo changed>>big.wav' >../writer.out 2>&1) || true
    kill -CONT "$pid"
    status=0
    wait "$pid" 2>/dev/null || status=$?
    what=$(left)
    if [ "$status" = 0 ] && [ "$what" = new ] && cmp -s "$work/run/big.wav" "$work/big.wav"; then
        pass "a writer during the run is turned away"
    else
        fail "a writer during the run" "status $status, $what, input $(stat -c %s "$work/run/big.wav") bytes"
    fi
else
    fail "a writer during the run" "the run was not caught before its end"
fi

# SIGKILL (what TerminateProcess does), SIGINT (Ctrl-C under Wine: the status of an
# interrupted console program, 0xC000013A, of which a POSIX shell sees the low byte)
# and the input cut short (a refusal after the temporary file exists) each leave the
# old output and nothing else.
for ending in KILL INT cut; do
    runs=$((runs + 1))
    if ! catch_run; then
        fail "a run ended by $ending" "the run was not caught before its end"
        continue
    fi
    case $ending in
    KILL) kill -KILL "$pid" ;;
    INT) kill -INT "$pid" ;;
    cut) truncate -s 1000000 "$work/run/big.wav" ;;
    esac
    kill -CONT "$pid" 2>/dev/null || true
    status=0
    wait "$pid" 2>/dev/null || status=$?
    expected=$(case $ending in KILL) echo 137 ;; INT) echo $((0xC000013A & 0xFF)) ;; cut) echo 255 ;; esac)
    what=$(left)
    if [ "$status" = "$expected" ] && [ "$what" = old ]; then
        pass "a run ended by $ending leaves the old output and nothing else"
    else
        fail "a run ended by $ending" "status $status (expected $expected), $what"
    fi
done
# What a refused run caught by catch_run must print: the Linux build's reports of the
# same conversion (run in a folder of the same names) without the closing line that
# says it was made, then TEXT.
#   refused_console OUTPUT TEXT
refused_console() {
    rm -rf "$work/ref" && mkdir "$work/ref"
    cp --sparse=always "$work/big.wav" "$work/ref/big.wav"
    (cd "$work/ref" && LC_ALL=C "$linux" big.wav "$1" >../ref.out 2>../ref.err) || true
    rm -rf "$work/ref"
    head -n -2 "$work/ref.out" | sed 's/$/\r/' | cmp -s - "$work/run.out" &&
        { crlf "$work/ref.err" && printf '%s\r\n' "$2" | iconv -f UTF-8 -t CP932; } |
        cmp -s - <(sans_cause <"$work/run.err")
}
write_failed='書き込みにに失敗しました.'
replaced_cause='原因: 出力ファイルが実行中にほかのファイルに置き換えられたか, 移されました'
# A run's last line of standard error, in UTF-8, without its CR.
last_line() { tail -n 1 "$1" | iconv -f CP932 -t UTF-8 2>/dev/null | tr -d '\r'; }
input_changed='入力ファイルが読み込みの途中で変わりました.'

# The output's name during the run: an old output renamed over by another file or
# removed, or a new output's name taken by another file. The commit replaces only the
# file found at the open and moves a new one in without replacing anything, so each
# is refused after both reports, the other file kept as it was and nothing left. (The
# old output is held only to be looked at, sharing everything, so a Windows program
# may rename or remove it just as the Linux side does here.)
for race in replaced removed appeared; do
    runs=$((runs + 1))
    if ! catch_run out.wav "$([ "$race" = appeared ] && echo new)"; then
        fail "an output $race during the run" "the run was not caught before its end"
        continue
    fi
    case $race in
    replaced) printf 'another file' >"$work/run/other.wav" && mv "$work/run/other.wav" "$work/run/out.wav" ;;
    removed) rm "$work/run/out.wav" ;;
    appeared) printf 'another file' >"$work/run/out.wav" ;;
    esac
    kill -CONT "$pid"
    status=0
    wait "$pid" 2>/dev/null || status=$?
    for _ in $(seq 50); do hidden_left "$work/run" || break; sleep 0.1; done
    kept=$(case $race in removed) [ ! -e "$work/run/out.wav" ] ;;
        *) printf 'another file' | cmp -s - "$work/run/out.wav" ;; esac && echo yes || echo no)
    files=$(ls -A "$work/run" | tr '\n' ' ')
    # The cause line: the program's own finding where another file took the name,
    # the system's answer where the name was gone or taken.
    case $race in
    replaced) cause_ok=$([ "$(last_line "$work/run.err")" = "$replaced_cause" ] && echo yes) ;;
    removed) cause_ok=$([ "$(cause_name "$work/run.err")" = ERROR_FILE_NOT_FOUND ] && echo yes) ;;
    appeared) cause_ok=$([ "$(cause_name "$work/run.err")" = ERROR_ALREADY_EXISTS ] && echo yes) ;;
    esac
    if [ "$status" = 255 ] && [ "$kept" = yes ] && ! hidden_left "$work/run" &&
        cmp -s "$work/run/big.wav" "$work/big.wav" && refused_console out.wav "$write_failed" &&
        [ "$cause_ok" = yes ]; then
        pass "an output $race during the run is left as it is: the write-failure text and its cause"
    else
        fail "an output $race during the run" "status $status, other file kept: $kept, files: $files, cause: $(last_line "$work/run.err")"
    fi
done

# The input renamed over during the run, as editors save, by a Windows program: the
# input is held without FILE_SHARE_DELETE, so the rename is turned away (Wine enforces
# share modes between its processes) and the run completes, in place or not.
for output in big.wav out.wav; do
    runs=$((runs + 1))
    if ! catch_run "$output"; then
        fail "a rename over the input (output $output)" "the run was not caught before its end"
        continue
    fi
    printf 'a newer save' >"$work/run/newer.wav"
    (cd "$work/run" && "$wine" cmd /c 'move /y newer.wav big.wav' >../mover.out 2>&1) || true
    kill -CONT "$pid"
    status=0
    wait "$pid" 2>/dev/null || status=$?
    if [ "$output" = big.wav ]; then
        converted=$(sha1sum <"$work/run/big.wav")
    else
        converted=$(sha1sum <"$work/run/out.wav")
        cmp -s "$work/run/big.wav" "$work/big.wav" || converted="an input changed"
    fi
    if [ "$status" = 0 ] && [ "$converted" = "$big_sum" ] &&
        printf 'a newer save' | cmp -s - "$work/run/newer.wav" && ! hidden_left "$work/run"; then
        pass "a rename over the input by a Windows program is turned away (output $output)"
    else
        fail "a rename over the input (output $output)" "status $status, files: $(ls -A "$work/run" | tr '\n' ' ')"
    fi
done

# The same rename made where Windows' sharing does not reach (here the Linux side):
# the input's path no longer names the file read, so the run is refused with the
# input-changed text after both reports, the newer save kept byte for byte and, when
# converting to another name, no output made.
for output in big.wav out.wav; do
    runs=$((runs + 1))
    if ! catch_run "$output" new; then
        fail "the input renamed over (output $output)" "the run was not caught before its end"
        continue
    fi
    printf 'a newer save' >"$work/run/newer.wav" && mv "$work/run/newer.wav" "$work/run/big.wav"
    kill -CONT "$pid"
    status=0
    wait "$pid" 2>/dev/null || status=$?
    for _ in $(seq 50); do hidden_left "$work/run" || break; sleep 0.1; done
    files=$(ls -A "$work/run" | tr '\n' ' ')
    if [ "$status" = 255 ] && [ "$files" = "big.wav " ] &&
        printf 'a newer save' | cmp -s - "$work/run/big.wav" &&
        refused_console "$output" "$input_changed"; then
        pass "the input renamed over during the run: the input-changed text (output $output)"
    else
        fail "the input renamed over (output $output)" "status $status, files: $files, last line: $(tail -n 1 "$work/run.err" | iconv -f CP932 -t UTF-8 2>/dev/null)"
    fi
done
rm -rf "$work/run" "$work/big.wav"

# A commit that fails halfway names on standard error what it leaves, as the Linux
# build does: made to fail by the program built with the fault seam (sonari3_seam.exe
# beside the .exe, SONARI3_FAULTS KIND:NTH:CODE). ReplaceFileW failing as it does when
# it cannot move the new file in (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 1177) keeps the
# new output under its hidden name; a replacement whose backup cannot be deleted
# (ERROR_ACCESS_DENIED, 5) converts and leaves the backup, which holds the old output;
# a new output that cannot be moved in (ERROR_ALREADY_EXISTS, 183) and whose hidden
# file cannot be deleted leaves that file. Each line is "消せなかったファイルが PATH に
# 残っています.", PATH the Windows path of the file named.
seam=$(dirname "$exe")/sonari3_seam.exe
left_over_named() {
    # The one hidden file left in $1, named on the last line of $2's standard error.
    local left line
    left=$(cd "$1" && compgen -G ".sonari3-*") || return 1
    [ "$(echo "$left" | wc -l)" = 1 ] || return 1
    line=$(tail -n 1 "$2" | iconv -f CP932 -t UTF-8 | tr -d '\r')
    [[ "$line" == "消せなかったファイルが "*"\\$left に残っています." ]] || return 1
    echo "$left"
}
if [ ! -f "$seam" ]; then
    echo "skip the commit's notes: $seam was not built (configure with -DSONARI3_WINE_SEAM=ON)"
else
    while IFS='|' read -r name faults output old expect_status keeps; do
        runs=$((runs + 1))
        dir=$work/notes
        rm -rf "$dir" && mkdir "$dir" && cp "$work/inputs/clicks.wav" "$dir/"
        [ "$old" = yes ] && printf 'old output' >"$dir/$output"
        status=0
        (cd "$dir" && SONARI3_FAULTS=$faults "$wine" "$seam" clicks.wav "$output" \
            >../notes.out 2>../notes.err) || status=$?
        left=$(left_over_named "$dir" "$work/notes.err") || left=
        case $keeps in
        new) held=$work/reference.wav ;;
        old) held=$(mktemp) && printf 'old output' >"$held" ;;
        esac
        if [ "$status" = "$expect_status" ] && [ -n "$left" ] && cmp -s "$dir/$left" "$held"; then
            pass "a commit that fails halfway names what it leaves: $name"
        else
            fail "the commit's notes: $name" "status $status, left '$left', last line: $(tail -n 1 "$work/notes.err" | iconv -f CP932 -t UTF-8 2>/dev/null)"
        fi
    done <<'CASES'
the new output kept when ReplaceFileW cannot move it in|Rename:1:1177|old.wav|yes|255|new
the old output's backup that cannot be deleted|Remove:0:5|old.wav|yes|0|old
a new output that cannot be moved in nor deleted|Rename:1:183,Remove:0:5|new.wav|no|255|new
CASES
fi

echo "$runs cases under Wine, $failures failed"
[ "$failures" -eq 0 ]
