#!/usr/bin/env bash
# Both manual pages are well-formed and render with no warning at the widths a
# terminal commonly has: groff with every warning on (-ww) prints nothing for either
# page, at its default line length and at the line lengths man-db uses for terminals
# 60, 80 and 100 columns wide; and where man-db is installed, `man -l` itself prints
# nothing on standard error at those widths (the Japanese page in a UTF-8 locale,
# C.UTF-8, which it needs; the English one in C.UTF-8 and in C). The Japanese page
# has no space after 。.
#
# usage: tests/manual_pages.sh GROFF SOURCE_DIR
set -uo pipefail

groff=$1
source_dir=$2
pages=("$source_dir/docs/sonari3.1" "$source_dir/docs/ja/sonari3.1")
widths=(60 80 100)

failures=0
report() {
    if [ -n "$2" ]; then
        echo "$1:"
        printf '%s\n' "$2" | sed 's/^/    /'
        failures=$((failures + 1))
    fi
}

for page in "${pages[@]}"; do
    [ -f "$page" ] || { echo "no $page"; exit 1; }
    name=${page#"$source_dir"/}
    report "groff -ww, $name" "$("$groff" -Kutf8 -Tutf8 -man -ww -z "$page" 2>&1)"
    for width in "${widths[@]}"; do
        # man-db sets lines of 39/40 of the terminal's width.
        length=$((width * 39 / 40))
        report "groff -ww, $name at $width columns ($length-character lines)" \
            "$("$groff" -Kutf8 -Tutf8 -man -ww -z -rLL="${length}n" -rLT="${length}n" "$page" 2>&1)"
    done
done

# Japanese text has no space between sentences: a line of the Japanese page that ends
# a sentence and runs on into the next line ends with \c, or the join shows as a space.
ja_text=$("$groff" -Kutf8 -Tutf8 -man -rLL=78n -rLT=78n "$source_dir/docs/ja/sonari3.1" 2>/dev/null |
          sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g')
report "a space after 。 in docs/ja/sonari3.1 (end the source line with \\c)" \
    "$(printf '%s\n' "$ja_text" | grep -n '。 ' || true)"

# man-db's own run, as a reader types it. A minimized system's man is a stub that
# says so: only man-db's is used.
if man --version 2>/dev/null | grep -q '^man '; then
    if [ "$(LC_ALL=C.UTF-8 locale charmap 2>/dev/null)" = UTF-8 ]; then
        # The English page also in the C locale, where its Japanese texts are
        # replaced by their English glosses.
        for run in "C.UTF-8 ${pages[0]}" "C ${pages[0]}" "C.UTF-8 ${pages[1]}"; do
            locale=${run%% *} page=${run#* }
            name=${page#"$source_dir"/}
            for width in "${widths[@]}"; do
                report "LC_ALL=$locale MANWIDTH=$width man -l $name" \
                    "$(env -u MANOPT -u MANROFFOPT -u MANPAGER -u PAGER LC_ALL="$locale" MANWIDTH="$width" \
                           man -l "$page" 2>&1 >/dev/null)"
            done
        done
    else
        echo "the locale C.UTF-8 is not installed: man -l not run"
    fi
else
    echo "man-db is not installed: man -l not run"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures renderings gave warnings"
    exit 1
fi
echo "ok: both manual pages render with no warning at ${widths[*]} columns"
