#!/usr/bin/env bash
# The English and the Japanese README show the same commands: their fenced code blocks
# come in the same order, with the same info strings, and are the same character for
# character, except the comments of shell blocks (`# ...`), which may be translated.
# A command mended in one README and not in the other fails here.
#
# usage: tests/readme_blocks.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
english=$source_dir/README.md
japanese=$source_dir/README.ja.md
for readme in "$english" "$japanese"; do
    [ -f "$readme" ] || { echo "no $readme"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Writes each fenced block of a README to OUT/N (N = 1, 2, ...), shell comments taken
# out and trailing blanks dropped, and one line "N LINE INFO" per block to OUT/index.
# A shell comment starts at a "#" that begins a word outside quotes; quotes may span
# lines, as the batch recipe's single-quoted definition does.
blocks() {
    mkdir "$2"
    LC_ALL=C awk -v out="$2" -v sq="'" '
        function strip(line,    i, c, prev, kept) {
            kept = ""
            prev = " "
            for (i = 1; i <= length(line); i++) {
                c = substr(line, i, 1)
                if (quote == sq) {
                    if (c == sq) quote = ""
                } else if (quote == "\"") {
                    if (c == "\\") { kept = kept c; i++; c = substr(line, i, 1) }
                    else if (c == "\"") quote = ""
                } else if (c == "\\") {
                    kept = kept c; i++; c = substr(line, i, 1)
                } else if (c == sq || c == "\"") {
                    quote = c
                } else if (c == "#" && prev ~ /[ \t;&|()]/) {
                    break
                }
                kept = kept c
                prev = c
            }
            sub(/[ \t]+$/, "", kept)
            return kept
        }
        !inside && /^```/ {
            inside = 1
            n++
            info = substr($0, 4)
            shell = (info == "sh" || info == "bash" || info == "console")
            quote = ""
            file = out "/" n
            printf "" > file
            print n, NR, (info == "" ? "(none)" : info) > (out "/index")
            next
        }
        inside && /^```[ \t]*$/ {
            inside = 0
            close(file)
            next
        }
        inside {
            line = $0
            if (shell) line = strip(line)
            else sub(/[ \t]+$/, "", line)
            print line > file
        }
        END {
            if (inside) { print "a fenced block opened at its end is not closed" > "/dev/stderr"; exit 1 }
            if (n == 0) print "" > (out "/index")
        }' "$1"
}

blocks "$english" "$work/en"
blocks "$japanese" "$work/ja"

failures=0
count_en=$(grep -c . "$work/en/index" || true)
count_ja=$(grep -c . "$work/ja/index" || true)
if [ "$count_en" -eq 0 ]; then
    echo "README.md has no fenced code block"
    exit 1
fi
if [ "$count_en" != "$count_ja" ]; then
    echo "README.md has $count_en fenced blocks, README.ja.md $count_ja"
    failures=$((failures + 1))
fi

# Block by block, as far as both go, so that one missing block does not hide the rest.
while read -r n line_en info_en && read -r _ line_ja info_ja <&3; do
    where="block $n (README.md line $line_en, README.ja.md line $line_ja)"
    if [ "$info_en" != "$info_ja" ]; then
        echo "$where: \`\`\`$info_en against \`\`\`$info_ja"
        failures=$((failures + 1))
    elif ! cmp -s "$work/en/$n" "$work/ja/$n"; then
        echo "$where differs (comments of shell blocks taken out):"
        diff "$work/en/$n" "$work/ja/$n" | sed 's/^/    /' || true
        failures=$((failures + 1))
    fi
done <"$work/en/index" 3<"$work/ja/index"

if [ "$failures" -ne 0 ]; then
    echo "README.md and README.ja.md must show the same commands: $failures differences"
    exit 1
fi
echo "ok: $count_en fenced blocks, the same in README.md and README.ja.md but for comments"
