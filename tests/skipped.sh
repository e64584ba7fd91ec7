#!/bin/sh
# Prints the skipped tests of a ctest run and why they skipped, read from
# ctest's log in DIR (Testing/Temporary): for each test, the lines between
# GoogleTest's "<file>:<line>: Skipped" and "[  SKIPPED ]".
#
#   skipped.sh DIR
#
# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST), while the log of
# the run is still LastTest.log.tmp; LastTest.log is then the run before.
dir=$1
log=$dir/LastTest.log.tmp
[ -f "$log" ] || log=$dir/LastTest.log
[ -f "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
    /: Skipped$/ { inside = 1; why = ""; next }
    inside && /^\[  SKIPPED \]/ {
        if (!shown++) print "Skipped tests, and why:"
        print "  " name ": " (why == "" ? "(no reason given)" : why)
        inside = 0
        next
    }
    inside && NF { why = why (why == "" ? "" : " ") $0 }
' "$log"
exit 0
