#!/usr/bin/env bash
# tests/man/check_program_pages.sh PAGES VERSION PROGRAM...
#
# Each program's manual page against the program itself, so that the page cannot drift from it:
# the page renders without a warning and has the usual sections; every long option that --help
# lists, every command under "Subcommands:", and (for orvo-sim) every control line that its help
# lists appear in the page; --version prints the name and the version the page carries.
# Prints one line per failure and "N passed, N failed" at the end.
set -uo pipefail
pages=${1:?usage: check_program_pages.sh PAGES VERSION PROGRAM...}
version=${2:?usage: check_program_pages.sh PAGES VERSION PROGRAM...}
shift 2
export LC_ALL=C MANWIDTH=200

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

for program in "$@"; do
    name=$(basename "$program")
    page=$pages/man1/$name.1
    if [ ! -f "$page" ]; then
        fail "$name: no page $page"
        continue
    fi
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] && pass || fail "$name.1: $warnings"
    text=$(man -l "$page" 2>/dev/null | col -b)
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
        grep -qx "$section" <<<"$text" && pass || fail "$name.1 has no $section section"
    done
    grep -qF "OrvoMotionApi $version" <<<"$text" && pass || fail "$name.1 does not carry version $version"
    got_version=$("$program" --version 2>&1)
    [[ $got_version == "$name $version" || $got_version == "$name $version "* ]] && pass ||
        fail "$name --version prints '$got_version', not '$name $version'"

    help=$("$program" --help 2>&1)
    for option in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
        grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$text" && pass || fail "$name.1 does not name $option"
    done
    for command in $(sed -n '/^Subcommands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p'); do
        grep -qwF -- "$command" <<<"$text" && pass || fail "$name.1 does not name the command $command"
    done
    if [ "$name" = orvo-sim ]; then
        listing=$(printf 'help\n' | "$program" --ids 1 | sed -n 's/^ok \(help .*\)/\1/p')
        [ -n "$listing" ] && pass || fail "orvo-sim answered no help on its control pipe"
        control=$(sed -n '/^CONTROL CHANNEL$/,/^EXIT STATUS$/p' <<<"$text")
        for verb in $(tr ';' '\n' <<<"$listing" | awk '{ print $1 }'); do
            grep -qw -- "$verb" <<<"$control" && pass || fail "orvo-sim.1 does not name the control line $verb"
        done
    fi
done

echo "program pages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
