#!/usr/bin/env bash
# tests/readme/first_screen.sh README BUILD_DIR
#
# The README's blocks of commands to type after scripts/demo (the sh blocks after "Then the same by
# hand" and "Or let orvoctl keep a simulator"), each run line by line in one bash as a person would
# type them, with BUILD_DIR in place of build/linux, and a link and a simulator folder of its own
# (other checkouts on the machine may run this at the same time). Each line must end with the exit
# status its comment names ("exit status N"), else 0; no process that the lines started may
# outlive them, nor the link.
set -uo pipefail
readme=${1:?usage: first_screen.sh README BUILD_DIR}
build=$(cd "${2:?usage: first_screen.sh README BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
# The folder the lines are typed in: build/linux there is BUILD_DIR.
mkdir -p "$work/checkout/build"
ln -s "$build" "$work/checkout/build/linux"

# run_block INTRO: the sh block after the line that begins with INTRO, typed in a bash of its own.
run_block() {
    local intro=$1 dir
    dir=$(mktemp -d -p "$work")
    local link=$dir/orvo-com3 lines=$dir/lines typed=$dir/typed.sh out=$dir/out
    awk -v intro="$intro" 'index($0, intro) == 1 { after = 1; next }
         after && /^```sh$/ { on = 1; next }
         on && /^```$/ { exit }
         on { print }' "$readme" >"$lines"
    echo "---- the lines after \"$intro\""
    if ! grep -q . "$lines"; then
        echo "FAIL: no block of commands after \"$intro\" in $readme"
        status=1
        return
    fi
    {
        echo 'failed=0'
        echo 'expect() { if [ "$1" -ne "$2" ]; then echo "FAIL: exit status $1, not $2: $3"; failed=1; else echo "ok: $3"; fi; }'
        # A person types the next line once the simulator is there; a script waits for its link.
        echo 'wait_for_link() { for _ in $(seq 1000); do [ -L "$1" ] && return 0; sleep 0.02; done; echo "FAIL: no link $1"; failed=1; }'
        while IFS= read -r line; do
            [ -n "$line" ] || continue
            command=${line//\/tmp\/orvo-com3/$link}
            want=0
            [[ $line =~ exit\ status\ ([0-9]+) ]] && want=${BASH_REMATCH[1]}
            printf '%s\n' "$command"
            printf 'expect $? %s %q\n' "$want" "$line"
            [[ $command =~ \&[[:space:]]*(#.*)?$ ]] && printf 'wait_for_link %q\n' "$link"
        done <"$lines"
        echo 'exit $failed'
    } >"$typed"

    # Every process the lines start carries the marker in its environment, detached ones too.
    local marker="ORVO_README_LINES=$dir" left pid
    (cd "$work/checkout" && env "$marker" ORVO_SIM_DIR="$dir/sim" MANPAGER=cat MANWIDTH=80 bash "$typed") >"$out" 2>&1 ||
        status=1
    grep -E '^(ok|FAIL):' "$out"
    # The last line may have just signalled the simulator: it removes its link as it ends.
    for _ in $(seq 200); do
        [ -L "$link" ] || break
        sleep 0.05
    done
    if [ -L "$link" ]; then
        echo "FAIL: the simulator's link is still there after the last line"
        status=1
    fi
    # The processes that carry the marker, waited for a while since the last line may have just
    # signalled them.
    marked() {
        grep -lzxF -- "$marker" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|'
    }
    left=$(marked)
    for _ in $(seq 200); do
        [ -z "$left" ] && break
        sleep 0.05
        left=$(marked)
    done
    for pid in $left; do
        echo "FAIL: the lines left a process behind: $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
        kill "$pid" 2>/dev/null
        status=1
    done
    grep -q '^FAIL' "$out" && { echo "---- what the lines printed:"; cat "$out"; }
}

run_block "Then the same by hand"
run_block "Or let orvoctl keep a simulator"
exit "$status"
