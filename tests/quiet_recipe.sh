#!/usr/bin/env bash
# The quiet recipe of the README and of docs/usage.md, run as written by sh and by
# bash: for a good conversion it prints nothing and ends with status 0; for a refused
# one it prints only the reason (the program's last line on standard error, and the
# line before it where the last is the cause line "原因: ...") on standard error and
# ends with the program's status, so that the script that runs it can test $? after
# it, and a `set -e` script stops there. For a refusal of two lines, as the documents
# say, that last line is the detail: a 24-bit file shows the bits per sample and not
# the refusal above them; a failed write shows its second line and the cause.
#
# usage: tests/quiet_recipe.sh PROGRAM SOURCE_DIR
set -euo pipefail

program=$(realpath "$1")
source_dir=$(realpath "$2")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The recipe calls sonari3 by name: this build's program comes first on PATH.
mkdir "$work/bin"
ln -s "$program" "$work/bin/sonari3"
export PATH="$work/bin:$PATH"
# The texts in UTF-8, so that the detail can be compared with the documents' own.
export LC_ALL=C.UTF-8

# The fenced block that follows a file's <!-- quiet recipe --> line.
recipe_block() {
    awk '$0 == "<!-- quiet recipe -->" { found = 1; next }
         found && /^```sh$/ { inside = 1; next }
         inside && /^```$/ { exit }
         inside { print }' "$1"
}

# The cases: what in.wav is, and the status the program ends with.
cases=(
    "good:0"
    "not a WAVE file:255"
    "missing:255"
    "24 bits:255"
    "full disk:255"
)
# The line the recipe shows for the 24-bit file, as README.md quotes it.
detail_24='このwavファイルの bits/secは 24 です．'
# What the recipe shows for a write that fails for want of room.
full_disk=$'wavDataWriteでエラー発生.\n原因: ディスクに空きがありません (ENOSPC)'
make_input() {
    rm -f in.wav out.wav
    case $1 in
    "full disk")
        cp "$source_dir/examples/clicks.wav" in.wav
        ln -s /dev/full out.wav
        ;;
    good) cp "$source_dir/examples/clicks.wav" in.wav ;;
    "not a WAVE file") printf 'not a recording\n' >in.wav ;;
    missing) ;;
    "24 bits")
        # Mono PCM at 8,000 Hz with 24 bits per sample: two samples.
        printf 'RIFF\x2a\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00' >in.wav
        printf '\x40\x1f\x00\x00\xc0\x5d\x00\x00\x03\x00\x18\x00data\x06\x00\x00\x00' >>in.wav
        printf '\x00\x00\x00\x00\x00\x00' >>in.wav
        ;;
    esac
}

failures=0
fail() {
    failures=$((failures + 1))
    echo "FAIL ($where): $*"
}

cd "$work"
for file in README.md README.ja.md; do
    where=$file
    grep -qF "\`$detail_24\`" "$source_dir/$file" || fail "no '$detail_24' quoted"
done
for file in README.md docs/usage.md; do
    recipe=$(recipe_block "$source_dir/$file")
    [ -n "$recipe" ] || { echo "$file has no quiet recipe block"; exit 1; }
    for shell in sh bash; do
        for case in "${cases[@]}"; do
            input=${case%:*} status=${case##*:}
            where="$file, $shell, $input"
            # The reason the recipe should show: the program's own last line.
            make_input "$input"
            reason=$(sonari3 in.wav out.wav 2>&1 >/dev/null | tail -n 2 || true)
            case $reason in
            *$'\n原因: '*) ;;
            *) reason=${reason##*$'\n'} ;;
            esac
            [ "$status" = 0 ] && reason=
            if [ "$input" = "24 bits" ] && [ "$reason" != "$detail_24" ]; then
                fail "the program's last line is '$reason', not the detail '$detail_24'"
            fi
            if [ "$input" = "full disk" ] && [ "$reason" != "$full_disk" ]; then
                fail "the program's last lines are '$reason', not '$full_disk'"
            fi

            make_input "$input"
            "$shell" -c "$recipe"$'\n''echo "status $?"' >stdout 2>stderr || true
            [ "$(cat stdout)" = "status $status" ] ||
                fail "standard output '$(cat stdout)', not 'status $status'"
            [ "$(cat stderr)" = "$reason" ] ||
                fail "standard error '$(cat stderr)', not '$reason'"
            if [ "$status" = 0 ]; then
                [ -s out.wav ] || fail "no out.wav"
            fi
            rm -f out.wav

            # A script under set -e goes on after a good conversion, and stops with
            # the program's status after a refused one.
            make_input "$input"
            code=0
            "$shell" -ec "$recipe"$'\n''echo went on' >stdout 2>/dev/null || code=$?
            expected_out="went on"
            [ "$status" = 0 ] || expected_out=
            [ "$code" = "$status" ] && [ "$(cat stdout)" = "$expected_out" ] ||
                fail "under set -e: status $code and '$(cat stdout)', not $status and '$expected_out'"
        done
    done
done

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "ok: the quiet recipe keeps the program's status and shows only the reason"
