#!/usr/bin/env bash
# run-under-wine.sh EXE [ARGS...]   (@COM@ in an argument becomes the COM number, @URL@ the
# network line's URL)
# Runs a Windows test program under Wine with a simulator of its own: orvo-sim answers on a
# pseudo-terminal that the Wine prefix sees as COM<n> (and as COM<m> too), and its control channel
# on a local TCP port. The program finds them in ORVO_TEST_COM, ORVO_TEST_COM_ALSO and
# ORVO_SIM_CONTROL_PORT. ORVO_SIM_ARGS gives the simulator's arguments (unset: --ids 1,3, modules 1
# and 3); the program sees them there too. ORVO_TEST_LINE chooses how the DLL reaches the line:
# com (unset: the COM port itself), sim-tcp or sim-rfc2217 (the simulator's own network line),
# ser2net-raw or ser2net-rfc2217 (Debian's ser2net in front of the simulator's terminal); for the
# network lines both COM numbers are mapped to the URL through ORVO_COM<N>, or, with
# ORVO_TEST_PORT_FILE set, through the port map file of that path.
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
line=${ORVO_TEST_LINE:-com}
line_args=()
case $line in
    com | ser2net-raw | ser2net-rfc2217) ;;
    sim-tcp) line_args=(--tcp 0) ;;
    sim-rfc2217) line_args=(--rfc2217 0) ;;
    *)
        echo "unknown ORVO_TEST_LINE '$line'"
        exit 2
        ;;
esac
ser2net=/usr/sbin/ser2net
if [ "${line#ser2net}" != "$line" ] && [ ! -x "$ser2net" ]; then
    echo "SKIPPED: ser2net is not installed (apt-get install ser2net)"
    exit 77
fi
# shellcheck disable=SC2086 # the arguments are words
coproc SIM { exec {lock_fd}>&- {lock_fd2}>&- "$ORVO_SIM" $ORVO_SIM_ARGS "${line_args[@]}" --link "$WINEPREFIX/dosdevices/com$n" --control-port 0; }
sim_pid=$SIM_PID
sim_in=${SIM[1]}
device="" control="" announced=""
read -r -t 10 device <&"${SIM[0]}" && read -r -t 10 control <&"${SIM[0]}"
[ ${#line_args[@]} -eq 0 ] || read -r -t 10 announced <&"${SIM[0]}"
if [ -z "$control" ] || { [ ${#line_args[@]} -gt 0 ] && [ -z "$announced" ]; }; then
    echo "orvo-sim did not start"
    kill "$sim_pid" 2>/dev/null
    exit 1
fi
ln -sfn "$device" "$WINEPREFIX/dosdevices/com$m"
export ORVO_TEST_COM=$n ORVO_TEST_COM_ALSO=$m ORVO_SIM_CONTROL_PORT=${control#control-port }
echo "COM$n (and COM$m) is $device; simulator control on 127.0.0.1:$ORVO_SIM_CONTROL_PORT"

# A free port on 127.0.0.1, for ser2net.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# True once something listens on 127.0.0.1:$1.
listening() {
    local hex
    hex=$(printf '0100007F:%04X' "$1")
    grep -qi " $hex 00000000:0000 0A " /proc/net/tcp
}
ser2net_pid="" ser2net_config=""
url=""
case $line in
    sim-tcp) url="tcp://127.0.0.1:${announced#tcp-port }" ;;
    sim-rfc2217) url="rfc2217://127.0.0.1:${announced#rfc2217-port }" ;;
    ser2net-*)
        port=$(free_port)
        accepter=tcp scheme=tcp
        [ "$line" = ser2net-rfc2217 ] && accepter="telnet(rfc2217),tcp" scheme=rfc2217
        ser2net_config=$(mktemp "${TMPDIR:-/tmp}/orvo-wine-ser2net-XXXXXX.yaml")
        printf 'connection: &line\n    accepter: %s,127.0.0.1,%s\n    connector: serialdev,%s,115200n81,local\n    options:\n      mdns: false\n' \
            "$accepter" "$port" "$device" >"$ser2net_config"
        "$ser2net" -n -c "$ser2net_config" </dev/null >/dev/null 2>&1 {lock_fd}>&- {lock_fd2}>&- &
        ser2net_pid=$!
        for _ in $(seq 100); do
            listening "$port" && break
            sleep 0.1
        done
        if ! listening "$port"; then
            echo "ser2net did not start"
            kill "$sim_pid" "$ser2net_pid" 2>/dev/null
            exit 1
        fi
        url="$scheme://127.0.0.1:$port"
        ;;
esac
if [ -n "$url" ] && [ -n "${ORVO_TEST_PORT_FILE:-}" ]; then
    # A port map file instead of the environment, as for a host whose environment cannot be set.
    printf '# COM ports of this test\r\nCOM%s = %s\r\n\r\ncom%s=%s\r\n' "$n" "$url" "$m" "$url" >"$ORVO_TEST_PORT_FILE"
    echo "COM$n and COM$m are $url in $ORVO_TEST_PORT_FILE"
elif [ -n "$url" ]; then
    export "ORVO_COM$n=$url" "ORVO_COM$m=$url"
    echo "COM$n and COM$m are $url"
fi

# A server of our own, quiet, so that Wine's start-up and exit leave nothing on the test's output.
wineserver -p5 </dev/null >/dev/null 2>&1 {lock_fd}>&- {lock_fd2}>&- || true

args=()
for arg in "$@"; do
    arg=${arg//@COM@/$n}
    args+=("${arg//@URL@/$url}")
done
timeout 600 wine "${args[@]}" {lock_fd}>&- {lock_fd2}>&-
rc=$?

if [ -n "$ser2net_pid" ]; then
    kill "$ser2net_pid" 2>/dev/null
    wait "$ser2net_pid" 2>/dev/null
    rm -f "$ser2net_config"
fi
eval "exec $sim_in>&-"  # the end of its control channel ends the simulator
wait "$sim_pid" 2>/dev/null
rm -f "$WINEPREFIX/dosdevices/com$m"
exit $rc
