#!/usr/bin/env bash
# run-under-wine.sh EXE [ARGS...]   (@COM@ in an argument becomes the COM number)
# Runs a Windows test program under Wine with a simulator of its own: orvo-sim answers on a
# pseudo-terminal that the Wine prefix sees as COM<n>, and its control channel on a local TCP port.
# The program finds both in ORVO_TEST_COM and ORVO_SIM_CONTROL_PORT. ORVO_SIM_ARGS gives the
# simulator's arguments (unset: --ids 1,3, modules 1 and 3); the program sees them there too.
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

# A COM number of our own, so that test programs can run side by side: an flock on a file per
# number, which ends with the process that holds it, so a run that was killed leaves no stale lock.
# Only this script holds the descriptor; the simulator, Wine and its server are started without it.
lock_fd=""
for n in $(seq 20 99); do
    exec {lock_fd}>"$WINEPREFIX/orvo-com$n.lock"
    flock -n "$lock_fd" && break
    exec {lock_fd}>&-
    lock_fd=""
done
if [ -z "$lock_fd" ]; then
    echo "no free COM number in $WINEPREFIX"
    exit 1
fi

ORVO_SIM_ARGS=${ORVO_SIM_ARGS---ids 1,3}
export ORVO_SIM_ARGS
# shellcheck disable=SC2086 # the arguments are words
coproc SIM { exec {lock_fd}>&- "$ORVO_SIM" $ORVO_SIM_ARGS --link "$WINEPREFIX/dosdevices/com$n" --control-port 0; }
sim_pid=$SIM_PID
sim_in=${SIM[1]}
device="" control=""
read -r -t 10 device <&"${SIM[0]}" && read -r -t 10 control <&"${SIM[0]}"
if [ -z "$control" ]; then
    echo "orvo-sim did not start"
    kill "$sim_pid" 2>/dev/null
    exit 1
fi
export ORVO_TEST_COM=$n ORVO_SIM_CONTROL_PORT=${control#control-port }
echo "COM$n is $device; simulator control on 127.0.0.1:$ORVO_SIM_CONTROL_PORT"

# A server of our own, quiet, so that Wine's start-up and exit leave nothing on the test's output.
wineserver -p5 </dev/null >/dev/null 2>&1 {lock_fd}>&- || true

args=()
for arg in "$@"; do args+=("${arg//@COM@/$n}"); done
timeout 600 wine "${args[@]}" {lock_fd}>&-
rc=$?

eval "exec $sim_in>&-"  # the end of its control channel ends the simulator
wait "$sim_pid" 2>/dev/null
exit $rc
