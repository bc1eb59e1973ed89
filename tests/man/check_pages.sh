#!/usr/bin/env bash
# tests/man/check_pages.sh PAGES EXPORTS TABLE INCLUDE_DIR LIBRARY_DIR CC
#
# The generated manual pages against what the library exports: one page per export and no other,
# each naming its result codes, every page rendering without a warning from man, and every page's
# EXAMPLE compiling and linking against the library as it stands.
# Prints one line per failure and "N passed, N failed" at the end.
set -uo pipefail
pages=${1:?usage: check_pages.sh PAGES EXPORTS TABLE INCLUDE_DIR LIBRARY_DIR CC}
exports=$2 table=$3 include=$4 libdir=$5 cc=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# ---- One page per export ----
ls "$pages/man3" | sed -n 's/\.3$//p' | grep -vx OrvoMotionApi | sort >"$work/pages"
sort "$exports" >"$work/exports"
if diff -u "$work/exports" "$work/pages" >"$work/diff"; then
    pass
else
    fail "man3 pages differ from the export list (- export without a page, + page without an export):"
    cat "$work/diff"
fi
# As many names as the table's rows give: two forms of each command, one of each other function.
rows=$(($(grep -c '^ORVO_COMMAND(' "$table") * 2 + $(grep -c '^ORVO_FUNCTION(' "$table")))
[ "$(wc -l <"$work/exports")" -eq "$rows" ] && pass || fail "the export list has $(wc -l <"$work/exports") names, the table $rows"

# ---- Each page names its result codes ----
# The rows whose arguments are checked, read from the table on their own: their pages name -4.
checked=$(grep -E '^ORVO_COMMAND\(' "$table" | grep -v ', ORVO_ANY)$' | sed -E 's/^ORVO_COMMAND\(([A-Za-z0-9_]+),.*/\1/')
section() { # section PAGE NAME: the text of one section of a page
    awk -v want=".SH $2" '$0 == want { on = 1; next } /^\.SH / { on = 0 } on' "$1"
}
while read -r name; do
    page=$pages/man3/$name.3
    [ -f "$page" ] || continue
    outcomes=$(section "$page" "RETURN VALUE"; section "$page" ERRORS)
    [ -n "$(section "$page" "RETURN VALUE")" ] && pass || fail "$name: no RETURN VALUE"
    [ -n "$(section "$page" ERRORS)" ] && pass || fail "$name: no ERRORS"
    op=${name#ORVOTech_QDRV_}
    op=${op#Sync_}
    want=()
    if grep -qE "^ORVO_COMMAND\($op," "$table"; then
        want=(ORVO_SUCCESS ORVO_NOT_OPEN)
        [ "$name" = "ORVOTech_QDRV_Sync_$op" ] && want+=(ORVO_TIMEOUT ORVO_BAD_CHECKSUM)
        grep -qx "$op" <<<"$checked" && want+=(ORVO_OUT_OF_RANGE)
    fi
    case $op in GetReply*) want=(ORVO_NO_REPLY ORVO_BAD_CHECKSUM) ;; WaitAndGetReply*) want=(ORVO_TIMEOUT ORVO_BAD_CHECKSUM) ;;
        GetAllStatus | GetAllStatus2) want=(ORVO_SUCCESS ORVO_OUT_OF_RANGE ORVO_TIMEOUT) ;; esac
    for code in "${want[@]}"; do
        grep -q "$code" <<<"$outcomes" && pass || fail "$name: RETURN VALUE and ERRORS do not name $code"
    done
    # A page whose arguments are not checked must not promise -4.
    if grep -qE "^ORVO_COMMAND\($op," "$table" && ! grep -qx "$op" <<<"$checked"; then
        grep -q ORVO_OUT_OF_RANGE <<<"$outcomes" && fail "$name: names ORVO_OUT_OF_RANGE for unchecked arguments" || pass
    fi
done <"$work/exports"

# ---- On 80 columns the header line names the page whole, where two copies of the name fit ----
for page in "$pages"/man3/*.3; do
    name=$(basename "$page" .3)
    [ $((2 * (${#name} + 3) + 2)) -le 78 ] || continue  # man sets 78 of the 80 columns
    first=$(MANWIDTH=80 LC_ALL=C man -l "$page" 2>/dev/null | col -b | head -n 1 | awk '{ print $1 }')
    [ "$first" = "$name(3)" ] && pass || fail "$name.3: its header line at 80 columns begins with '$first'"
done

# ---- The library's page: the principles, the thread rules, the result codes, every function ----
library=$(MANWIDTH=200 LC_ALL=C man -l "$pages/man3/OrvoMotionApi.3" 2>/dev/null | col -b)
for heading in "   Principles" "   Threads" "RESULT CODES" "SIZES" "VERSION" "FUNCTIONS" "SEE ALSO"; do
    grep -qx -- "$heading" <<<"$library" && pass || fail "OrvoMotionApi.3 has no '${heading# *}' heading"
done
for code in ORVO_SUCCESS ORVO_BAD_CHECKSUM ORVO_NOT_OPEN ORVO_NO_REPLY ORVO_TIMEOUT ORVO_OUT_OF_RANGE; do
    grep -qw -- "$code" <<<"$library" && pass || fail "OrvoMotionApi.3 does not name $code"
done
unlisted=$(while read -r name; do grep -qw -- "$name(3)" <<<"$library" || echo "$name"; done <"$work/exports")
[ -z "$unlisted" ] && pass || fail "OrvoMotionApi.3 lists no page for: $unlisted"

# ---- man renders every page without a warning ----
for page in "$pages"/man1/*.1 "$pages"/man3/*.3; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] && pass || fail "$(basename "$page"): $warnings"
done

# ---- Every EXAMPLE compiles and links, as one program whose main calls none of them ----
{
    echo '#include <stdio.h>'
    echo '#include <OrvoMotionApi.h>'
    n=0
    for page in "$pages"/man3/*.3; do
        n=$((n + 1))
        awk '/^\.EX$/ { on = 1; next } /^\.EE$/ { on = 0 } on' "$page" |
            grep -v '^#include' | sed -e 's/\\e/\\/g' -e 's/\\-/-/g' -e 's/\\&//g' -e "s/int main(void)/int example_$n(void)/"
    done
    echo 'int main(void) { return 0; }'
} >"$work/examples.c"
count=$(grep -c '^int example_' "$work/examples.c")
[ "$count" -eq "$(wc -l <"$work/exports")" ] && pass || fail "$count function pages carry an EXAMPLE, not one each"
if "$cc" -std=c99 -Wall -Wextra -Werror -Wno-unused-function -I"$include" "$work/examples.c" -L"$libdir" \
    -lOrvoMotionApi -o "$work/examples" 2>"$work/cc.log"; then
    pass
else
    fail "the pages' examples do not compile and link:"
    head -40 "$work/cc.log"
fi

echo "man pages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
