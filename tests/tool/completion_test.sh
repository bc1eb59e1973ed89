#!/bin/bash
# Loads orvoctl's bash completion into bash and completes as a user's Tab would.
# $1: the completion script, $2: orvoctl.
set -u
source "$1" || { echo "the completion script does not load"; exit 1; }
complete -p orvoctl >/dev/null || { echo "no completion registered for orvoctl"; exit 1; }
tool=$2
failures=0

# words... then the expected completions, after "=>"
check() {
    local words=() expected
    while [[ $1 != "=>" ]]; do words+=("$1"); shift; done
    shift
    expected="$*"
    COMP_WORDS=("$tool" "${words[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _orvoctl
    if [[ "${COMPREPLY[*]}" != "$expected" ]]; then
        echo "orvoctl ${words[*]}<Tab>: got [${COMPREPLY[*]}], want [$expected]"
        failures=$((failures + 1))
    fi
}

check mo "=>" move monitor
check -m 1 st "=>" store stop status
check get axis max "=>" maxspeed maxcurrent
check -p 3 set global t "=>" typefield
check monitor pos,speed en "=>" encoder encdeviation
check --mod "=>" --module
check monitor --ra "=>" --rate
check move "" "=>" abs rel coord
check help sc "=>" scan
check po "=>" ports
check sim st "=>" start stop status
check --json sim "" "=>" start stop status control
check -m 2 params "" "=>" save load diff clone
check params load --dr "=>" --dry-run
check --vers "=>" --version
check move --ti "=>" --timeout
exit $((failures > 0))
