#!/usr/bin/env bash
# The README's recipe for converting a folder of recordings in parallel, run as the
# README gives it (its "one file" block, then the runner's block), on a folder of good
# files with two bad ones among them. Checks: each good file converted, byte for byte
# as the program converts it alone, under the name and in the subfolder the README
# promises; each bad file reported and given no output; the batch status the README
# states; a second run converts the same files again and never an output; and a
# third, with the folder written ./recordings, writes the same outputs (no
# stereo/./recordings/...).
#
# usage: tests/batch_recipe.sh xargs|parallel PROGRAM SOURCE_DIR
# Exits 77 (skipped) for parallel where GNU parallel is not installed.
set -euo pipefail

runner=$1
program=$(realpath "$2")
source_dir=$(realpath "$3")

case $runner in
xargs) expected_status=123 ;; # at least one command exited 1
parallel)
    expected_status=2 # the number of failed files
    if ! parallel --version 2>/dev/null | grep -q "GNU parallel"; then
        echo "GNU parallel is not installed: skipped"
        exit 77
    fi
    ;;
*)
    echo "usage: $0 xargs|parallel PROGRAM SOURCE_DIR"
    exit 2
    ;;
esac

# The fenced block that follows the README's <!-- batch recipe: NAME --> line.
recipe_block() {
    awk -v marker="<!-- batch recipe: $1 -->" '
        $0 == marker { found = 1; next }
        found && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }' "$source_dir/README.md"
}
definition=$(recipe_block "one file")
run=$(recipe_block "$runner")
[ -n "$definition" ] && [ -n "$run" ] || {
    echo "README.md has no batch recipe blocks 'one file' and '$runner'"
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The recipe calls sonari3 by name: this build's program comes first on PATH.
mkdir "$work/bin"
ln -s "$program" "$work/bin/sonari3"
export PATH="$work/bin:$PATH"
# GNU parallel keeps its state in ~/.parallel.
export HOME="$work/home"
mkdir "$HOME"

# recordings/: good files at several depths with awkward names, two bad ones, and a
# file that is no WAVE by its name.
cd "$work"
mkdir -p "recordings/day 1" "recordings/it's/deeper"
cp "$source_dir/examples/clicks.wav" recordings/clicks.wav
cp "$source_dir/examples/clicks.wav" "recordings/day 1/take one.wav"
cp "$source_dir/examples/clicks.wav" "recordings/it's/deeper/"$'line\nfeed.wav'
# 8-bit, 8,000 Hz, 16 samples, upper-case extension.
{
    printf 'RIFF\x34\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00'
    printf '\x40\x1f\x00\x00\x40\x1f\x00\x00\x01\x00\x08\x00data\x10\x00\x00\x00'
    printf '\x80\xff\x80\x00\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\x70\x60\x50\x40'
} >"recordings/day 1/EIGHT.WAV"
printf 'not a recording\n' >recordings/bad.wav
head -c 100 "$source_dir/examples/clicks.wav" >"recordings/day 1/cut short.wav"
printf 'notes\n' >recordings/notes.txt

good=("clicks.wav" "day 1/take one.wav" "it's/deeper/"$'line\nfeed.wav' "day 1/EIGHT.WAV")
bad=("bad.wav" "day 1/cut short.wav")
expected_outputs=("clicks-stereo.wav" "day 1/take one-stereo.wav"
                  "it's/deeper/"$'line\nfeed-stereo.wav' "day 1/EIGHT-stereo.wav")

# What the program makes of each good file alone.
mkdir reference
for i in "${!good[@]}"; do
    "$program" "recordings/${good[$i]}" "reference/$i.wav" >/dev/null 2>&1
done

failures=0
fail() {
    failures=$((failures + 1))
    echo "FAIL ($pass): $*"
}

# The sorted list of files under a folder, NUL-separated, as text for comparing.
listing() { (cd "$1" && find . -type f -print0 | sort -z | tr '\0' '|'); }
recordings_before=$(listing recordings)

# The README's definition names the folders once; the third run names the input
# folder as ./recordings.
dotted=${definition/src=recordings/src=./recordings}
[ "$dotted" != "$definition" ] || {
    echo "README.md's 'one file' block does not set src=recordings"
    exit 1
}

for pass in first second dotted; do
    recipe=$definition shown=recordings
    [ "$pass" != dotted ] || recipe=$dotted shown=./recordings
    status_line=$(sh -c "$recipe"$'\n'"$run" 2>"$work/$pass.err") ||
        fail "the recipe's shell failed: $(cat "$work/$pass.err")"
    [ "$status_line" = "batch status: $expected_status" ] ||
        fail "'$status_line', not 'batch status: $expected_status'"

    for i in "${!good[@]}"; do
        out="stereo/${expected_outputs[$i]}"
        if [ ! -f "$out" ]; then
            fail "no output for ${good[$i]@Q} (expected ${out@Q})"
        elif ! cmp -s "$out" "reference/$i.wav"; then
            fail "${out@Q} differs from the program's own conversion of ${good[$i]@Q}"
        fi
        grep -qF "FAILED $shown/${good[$i]%%$'\n'*}" "$work/$pass.err" &&
            fail "${good[$i]@Q} reported as failed"
    done
    for name in "${bad[@]}"; do
        grep -qxF "FAILED $shown/$name" "$work/$pass.err" || fail "${name@Q} not reported"
    done
    reported=$(grep -c '^FAILED ' "$work/$pass.err" || true)
    [ "$reported" = "${#bad[@]}" ] || fail "$reported files reported as failed, not ${#bad[@]}"

    # Exactly the promised outputs: nothing for the bad files or notes.txt, and on the
    # second run no output of an output.
    expected=$(printf '%s\0' "${expected_outputs[@]/#/./}" | sort -z | tr '\0' '|')
    [ "$(listing stereo)" = "$expected" ] ||
        fail "stereo/ holds $(listing stereo | tr '\n' '?'), not $(printf '%s' "$expected" | tr '\n' '?')"
    [ "$(listing recordings)" = "$recordings_before" ] || fail "recordings/ changed"
done

if [ "$failures" -ne 0 ]; then
    echo "standard error of the first run:"
    cat "$work/first.err"
    exit 1
fi
echo "ok: $runner converted ${#good[@]} files, reported ${#bad[@]}, status $expected_status, three times"
