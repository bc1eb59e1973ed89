#!/usr/bin/env bash
# tests/readme/first_screen.sh README BUILD_DIR
#
# The README's block of commands to type after scripts/demo, run line by line in one bash as a
# person would type them, with BUILD_DIR in place of build/linux and a link of its own in place of
# /tmp/orvo-com3 (other checkouts on the machine may run this at the same time). Each line must end
# with the exit status its comment names ("exit status N"), else 0; the simulator started in the
# background must be gone, with its link, after the last line.
set -uo pipefail
readme=${1:?usage: first_screen.sh README BUILD_DIR}
build=$(cd "${2:?usage: first_screen.sh README BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
link=$work/orvo-com3

# The first sh block that starts the built orvo-sim.
awk '/^```sh$/ { on = 1; block = ""; next }
     /^```$/ && on { if (block ~ /sim\/orvo-sim /) { printf "%s", block; exit } on = 0; next }
     on { block = block $0 "\n" }' "$readme" >"$work/lines"
if ! grep -q . "$work/lines"; then
    echo "FAIL: no block of commands with orvo-sim in $readme"
    exit 1
fi

# The folder the lines are typed in: build/linux there is BUILD_DIR.
mkdir -p "$work/checkout/build"
ln -s "$build" "$work/checkout/build/linux"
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
    done <"$work/lines"
    echo 'wait'
    echo 'exit $failed'
} >"$work/typed.sh"

cd "$work/checkout" || exit 1
MANPAGER=cat MANWIDTH=80 bash "$work/typed.sh" >"$work/out" 2>&1
status=$?
grep -E '^(ok|FAIL):' "$work/out"
if [ -L "$link" ]; then
    echo "FAIL: the simulator's link is still there after the last line"
    status=1
fi
[ "$status" -eq 0 ] || { echo "---- what the lines printed:"; cat "$work/out"; }
exit "$status"
