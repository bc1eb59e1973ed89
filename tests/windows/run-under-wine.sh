#!/usr/bin/env bash
# run-under-wine.sh EXE [ARGS...]   (@COM@ in an argument becomes the COM number)
# Runs a Windows test program under Wine with a simulator of its own: orvo-sim answers on a
# pseudo-terminal that the Wine prefix sees as COM<n> (and as COM<m> too), and its control channel
# on a local TCP port. The program finds them in ORVO_TEST_COM, ORVO_TEST_COM_ALSO and
# ORVO_SIM_CONTROL_PORT. ORVO_SIM_ARGS gives the simulator's arguments (unset: --ids 1,3, modules 1
# and 3); the program sees them there too.
set -u
: "${WINEPREFIX:?set WINEPREFIX}" "${ORVO_SIM:?set ORVO_SIM to the Linux build of orvo-sim}"
export WINEPREFIX WINEDEBUG=-all
if ! command -v wine >/dev/null; then
    echo "SKIPPED: wine is not installed (apt-get install wine wine64 wine32:i386)"
    exit 77
fi
if [ ! -x "$ORVO_SIM" ]; then
    echo "orvo-sim not found at $ORVO_SIM: build the linux preset first"
    exit 1
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "no Wine prefix at $WINEPREFIX (the WinePrefix.Create test makes it)"
    exit 1
fi

# Two COM numbers of our own, so that test programs can run side by side: the simulator's line is
# COM<n>, and also COM<m> for tests that name one line by two numbers. Each is held by an flock on
# a file per number, which ends with this script, so a run that was killed leaves no stale lock.
# Only this script holds the descriptors; the simulator, Wine and its server start without them.
take_com_number() {
    local k fd
    for k in $(seq 20 99); do
        exec {fd}>"$WINEPREFIX/orvo-com$k.lock"
        if flock -n "$fd"; then
            taken_number=$k taken_fd=$fd
            return 0
        fi
        exec {fd}>&-
    done
    echo "no free COM number in $WINEPREFIX"
    exit 1
}
take_com_number
n=$taken_number lock_fd=$taken_fd
take_com_number
m=$taken_number lock_fd2=$taken_fd

ORVO_SIM_ARGS=${ORVO_SIM_ARGS---ids 1,3}
export ORVO_SIM_ARGS
# shellcheck disable=SC2086 # the arguments are words
coproc SIM { exec {lock_fd}>&- {lock_fd2}>&- "$ORVO_SIM" $ORVO_SIM_ARGS --link "$WINEPREFIX/dosdevices/com$n" --control-port 0; }
sim_pid=$SIM_PID
sim_in=${SIM[1]}
device="" control=""
read -r -t 10 device <&"${SIM[0]}" && read -r -t 10 control <&"${SIM[0]}"
if [ -z "$control" ]; then
    echo "orvo-sim did not start"
    kill "$sim_pid" 2>/dev/null
    exit 1
fi
ln -sfn "$device" "$WINEPREFIX/dosdevices/com$m"
export ORVO_TEST_COM=$n ORVO_TEST_COM_ALSO=$m ORVO_SIM_CONTROL_PORT=${control#control-port }
echo "COM$n (and COM$m) is $device; simulator control on 127.0.0.1:$ORVO_SIM_CONTROL_PORT"

# A server of our own, quiet, so that Wine's start-up and exit leave nothing on the test's output.
wineserver -p5 </dev/null >/dev/null 2>&1 {lock_fd}>&- {lock_fd2}>&- || true

args=()
for arg in "$@"; do args+=("${arg//@COM@/$n}"); done
timeout 600 wine "${args[@]}" {lock_fd}>&- {lock_fd2}>&-
rc=$?

eval "exec $sim_in>&-"  # the end of its control channel ends the simulator
wait "$sim_pid" 2>/dev/null
rm -f "$WINEPREFIX/dosdevices/com$m"
exit $rc
