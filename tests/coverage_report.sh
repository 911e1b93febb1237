#!/usr/bin/env bash
# Writes the coverage report of a coverage build (SONARI3_COVERAGE=ON) from the counts
# its runs left: per file of the program (app/, wav/, stereo/, console/, platform/)
# lines, functions and branches in summary.txt, and the same as HTML in html/.
# Whatever the tests' results, it reports what ran; it fails only when lcov does.
#
# usage: tests/coverage_report.sh GCOV BUILD_DIR SOURCE_DIR REPORT_DIR [GCOV_ERROR_FILE]
set -euo pipefail

gcov=$1
build_dir=$(realpath "$2")
source_dir=$(realpath "$3")
report_dir=$4
errors=${5:-}

# Branches are counted, but not the edges a call takes when it throws: every call
# that may throw has one, the program neither throws nor catches, and those edges
# would drown the branches of its own decisions.
options=(--gcov-tool "$gcov" --rc lcov_branch_coverage=1 --rc geninfo_no_exception_branch=1)

rm -rf "$report_dir"
mkdir -p "$report_dir"
work=$report_dir/data
mkdir "$work"

# Every compiled file, at zero (so that a file no run reached still shows), plus the
# counts the runs wrote.
lcov "${options[@]}" --quiet --capture --initial --directory "$build_dir" \
    --base-directory "$source_dir" --output-file "$work/zero.info"
if find "$build_dir" -name '*.gcda' -print -quit | grep -q .; then
    lcov "${options[@]}" --quiet --capture --directory "$build_dir" \
        --base-directory "$source_dir" --output-file "$work/runs.info"
    lcov "${options[@]}" --quiet --add-tracefile "$work/zero.info" \
        --add-tracefile "$work/runs.info" --output-file "$work/all.info"
else
    echo "no counts were written: every figure is zero"
    cp "$work/zero.info" "$work/all.info"
fi

# The program's own files only: not the tests, their support, GoogleTest or the
# system's headers.
lcov "${options[@]}" --quiet --extract "$work/all.info" \
    "$source_dir/app/*" "$source_dir/wav/*" "$source_dir/output/*" "$source_dir/stereo/*" \
    "$source_dir/console/*" "$source_dir/platform/*" --output-file "$report_dir/sonari3.info"

lcov "${options[@]}" --list "$report_dir/sonari3.info" | tee "$report_dir/summary.txt"
genhtml --rc lcov_branch_coverage=1 --branch-coverage --demangle-cpp --quiet \
    --prefix "$source_dir" --title "sonari3" --output-directory "$report_dir/html" \
    "$report_dir/sonari3.info"
# A count that could not be written, or was written over, shows here, not in a test.
if [ -n "$errors" ] && [ -s "$errors" ]; then
    cp "$errors" "$report_dir/gcov-errors.log"
    echo "gcov's runtime reported, during the tests:"
    sort "$errors" | uniq -c | head -20
fi
echo "coverage report: $report_dir/summary.txt and $report_dir/html/index.html"
