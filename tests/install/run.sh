#!/usr/bin/env bash
# tests/install/run.sh BUILD_DIR   (after `cmake --build --preset linux`: tests/install/run.sh build/linux)
#
# The installed package as its users meet it. BUILD_DIR is installed into BUILD_DIR/stage (the
# prefix the Python tests use afterwards); the examples are built against it through find_package
# and through pkg-config and run against the installed orvo-sim; the same for two more layouts of
# the libdir (absolute and outside the prefix, and Debian's multiarch lib/<triplet>), each from a
# build of its own; then cpack's .deb is checked, unpacked, and an example built and run against
# what it holds. Prints one line per check and "N passed, N failed" at the end.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: tests/install/run.sh BUILD_DIR}" && pwd)
stage=$build/stage
work=$build/install-tests
port=5
jobs=$(nproc 2>/dev/null || echo 2)
strict_c="-Wall -Wextra -Werror -std=c99 -pedantic"
strict_cxx="-Wall -Wextra -Werror -pedantic"

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
# check DESCRIPTION COMMAND...: the command succeeds.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# expect DESCRIPTION EXPECTED ACTUAL: two strings are equal.
expect() {
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '$2', got '$3'"; fi
}
# runs_and_prints DESCRIPTION PATTERN COMMAND...: exits 0 and prints a line matching PATTERN.
runs_and_prints() {
    local what=$1 pattern=$2 out status=0
    shift 2
    out=$("$@" 2>&1) || status=$?
    if [ "$status" -eq 0 ] && grep -Eq -- "$pattern" <<<"$out"; then
        pass "$what"
    else
        fail "$what: exit status $status, output: $out"
    fi
}
# uses_library DESCRIPTION PROGRAM DIR: the dynamic loader takes the library from DIR.
uses_library() {
    local found
    found=$(ldd "$2" | awk '$1 == "libOrvoMotionApi.so.0" { print $3 }')
    if [ -n "$found" ] && [ "$(cd "$(dirname "$found")" && pwd -P)" = "$(cd "$3" && pwd -P)" ]; then
        pass "$1"
    else
        fail "$1: libOrvoMotionApi.so.0 resolves to '${found:-nothing}', not into $3"
    fi
}

rm -rf "$stage" "$work"
mkdir -p "$work"

# ---- The prefix, as `cmake --install` leaves it ----
cmake --install "$build" --prefix "$stage" >"$work/install.log"
for file in include/OrvoMotionApi.h include/OrvoMotionTable.h lib/libOrvoMotionApi.so.0.1.0 \
    lib/cmake/OrvoMotionApi/OrvoMotionApiConfig.cmake lib/cmake/OrvoMotionApi/OrvoMotionApiConfigVersion.cmake \
    lib/cmake/OrvoMotionApi/OrvoMotionApiTargets.cmake lib/pkgconfig/OrvoMotionApi.pc; do
    check "installed $file" test -f "$stage/$file"
done
check "installed bin/orvo-sim" test -x "$stage/bin/orvo-sim"
check "installed bin/orvoctl" test -x "$stage/bin/orvoctl"
expect "libOrvoMotionApi.so.0 links to the versioned file" libOrvoMotionApi.so.0.1.0 \
    "$(readlink "$stage/lib/libOrvoMotionApi.so.0")"
expect "libOrvoMotionApi.so (for linking) links to the SONAME" libOrvoMotionApi.so.0 \
    "$(readlink "$stage/lib/libOrvoMotionApi.so")"
expect "SONAME" libOrvoMotionApi.so.0 \
    "$(readelf -d "$stage/lib/libOrvoMotionApi.so.0.1.0" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
expect "the installed library exports exactly the export list" "$(sort "$build/api/OrvoMotionApi.exports")" \
    "$(nm -D --defined-only "$stage/lib/libOrvoMotionApi.so.0.1.0" | awk '$2 == "T" { print $3 }' | sort)"
uses_library "installed orvoctl finds the prefix's library by itself" "$stage/bin/orvoctl" "$stage/lib"

# The manual pages: one per export and the library's, found by name through man and by grep.
exports=$(sort "$build/api/OrvoMotionApi.exports")
expect "share/man/man3 holds a page per export and the library's page" "$(printf '%s\nOrvoMotionApi' "$exports" | sort)" \
    "$(ls "$stage/share/man/man3" | sed 's/\.3$//' | sort)"
for page in man1/orvo-sim.1 man1/orvoctl.1; do check "installed share/man/$page" test -f "$stage/share/man/$page"; done
missing=$(for name in $exports; do grep -rqlw -- "$name" "$stage/share/man" || echo "$name"; done)
expect "grep finds every exported name in the installed man pages" "" "$missing"
runs_and_prints "man finds ORVOTech_QDRV_Sync_MoveAbsolute(3) in the prefix" "^RETURN VALUE" \
    env MANWIDTH=80 MANPAGER=cat man -M "$stage/share/man" 3 ORVOTech_QDRV_Sync_MoveAbsolute
runs_and_prints "man finds orvo-sim(1) in the prefix" "^NAME" env MANPAGER=cat man -M "$stage/share/man" orvo-sim
# /usr/share/doc/<package>: the licence and Debian's changelog.
docs=$stage/share/doc/orvomotionapi
check "share/doc/orvomotionapi/copyright carries the LICENSE" grep -qF "$(sed -n 's/^Permission/Permission/p' "$src/LICENSE")" \
    "$docs/copyright"
check "share/doc/orvomotionapi/copyright names the licence" grep -qx "License: Expat" "$docs/copyright"
runs_and_prints "share/doc/orvomotionapi/changelog.Debian.gz opens on this version" "^orvomotionapi \(0\.1\.0\) " \
    gzip -dc "$docs/changelog.Debian.gz"

# The package's version file: compatible within the major number, not above the installed version.
version_probe=$work/version-probe
mkdir -p "$version_probe"
cat >"$version_probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(VersionProbe NONE)
find_package(OrvoMotionApi ${WANT} QUIET)
message(STATUS "probe: found=${OrvoMotionApi_FOUND} version=${OrvoMotionApi_VERSION}")
EOF
for case in "0.1:1" "0.1.0:1" "0.0:1" "0.2:0" "1.0:0"; do
    want=${case%%:*} found=${case##*:}
    rm -rf "$version_probe/build"
    out=$(cmake -S "$version_probe" -B "$version_probe/build" -DWANT="$want" -DCMAKE_PREFIX_PATH="$stage" 2>&1 |
        sed -n 's/.*probe: found=\([^ ]*\) .*/\1/p')
    [ "$found" = 1 ] && want_found=1 || want_found=0
    [ "$out" = 1 ] && got_found=1 || got_found=0
    expect "find_package(OrvoMotionApi $want) finds version 0.1.0: $([ "$found" = 1 ] && echo yes || echo no)" \
        "$want_found" "$got_found"
done

# ---- The installed simulator, with two modules at known positions ----
coproc SIM { exec "$stage/bin/orvo-sim" --ids 1,2; }
sim_pid=$SIM_PID
sim_in=${SIM[1]}
stop_sim() {
    [ -n "${sim_in:-}" ] && eval "exec $sim_in>&-"
    wait "$sim_pid" 2>/dev/null || true
}
trap stop_sim EXIT
device=""
read -r -t 10 device <&"${SIM[0]}" || true
if [ -z "$device" ]; then
    echo "FAIL: the installed orvo-sim did not start"
    exit 1
fi
export "ORVO_COM$port=$device"
echo "installed orvo-sim on $device, COM$port"
runs_and_prints "installed orvoctl sets module 1's position" "= 4321" \
    "$stage/bin/orvoctl" -p "$port" -b 115200 -m 1 set axis pos 4321
runs_and_prints "installed orvoctl sets module 2's position" "= -77" \
    "$stage/bin/orvoctl" -p "$port" -b 115200 -m 2 set axis pos -77

# run_examples LABEL DIR LIBDIR [NAMES]: the examples in DIR read both positions, and fail with
# the time-out's result for a module that is not there.
run_examples() {
    local label=$1 dir=$2 libdir=$3 names=${4:-read_position_c read_position_cpp} name
    for name in $names; do
        uses_library "$label $name takes the library from $libdir" "$dir/$name" "$libdir"
        runs_and_prints "$label $name reads module 1" "^COM$port module 1: position 4321$" \
            "$dir/$name" "$port" 115200 1
        runs_and_prints "$label $name reads module 2" "^COM$port module 2: position -77$" \
            "$dir/$name" "$port" 115200 2
        if out=$("$dir/$name" "$port" 115200 9 2>&1); then
            fail "$label $name: absent module 9 reads as a success: $out"
        else
            check "$label $name: absent module 9 ends in a time-out (-3)" grep -q "result -3" <<<"$out"
        fi
    done
}

# build_with_find_package LABEL DIR CMAKE_ARGS...
build_with_find_package() {
    local label=$1 dir=$2
    shift 2
    if cmake -S "$src/examples" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_FLAGS="$strict_c" -DCMAKE_CXX_FLAGS="$strict_cxx" "$@" >"$dir.log" 2>&1 &&
        cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1; then
        pass "$label: the examples build with find_package"
    else
        fail "$label: the examples do not build with find_package:"
        cat "$dir.log"
    fi
}

# build_with_pkg_config LABEL DIR PC_DIR: with LD_LIBRARY_PATH left alone, as a user's shell has it.
build_with_pkg_config() {
    local label=$1 dir=$2 pcdir=$3
    mkdir -p "$dir"
    if PKG_CONFIG_PATH=$pcdir make -f "$src/examples/Makefile" -C "$dir" \
        CFLAGS="$strict_c" CXXFLAGS="$strict_cxx" >"$dir.log" 2>&1; then
        pass "$label: the examples build with pkg-config"
    else
        fail "$label: the examples do not build with pkg-config:"
        cat "$dir.log"
    fi
}

# pc_variables_are LABEL PC_DIR LIBDIR INCLUDEDIR: pkg-config's libdir and includedir are these folders.
pc_variables_are() {
    local label=$1 pcdir=$2 var want got
    for var in libdir includedir; do
        [ "$var" = libdir ] && want=$3 || want=$4
        got=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable="$var" OrvoMotionApi)
        got=$(cd "$got" 2>/dev/null && pwd -P || echo "$got (no such folder)")
        expect "$label: pkg-config's $var" "$(cd "$want" && pwd -P)" "$got"
    done
}

# ---- Layout 1: the default relative libdir, the prefix from `cmake --install --prefix` ----
pc_variables_are "prefix $stage" "$stage/lib/pkgconfig" "$stage/lib" "$stage/include"
check "prefix $stage: the .pc names its prefix through its own place" \
    grep -qx 'prefix=${pcfiledir}/../..' "$stage/lib/pkgconfig/OrvoMotionApi.pc"
build_with_find_package "prefix $stage" "$work/find-package" -DCMAKE_PREFIX_PATH="$stage"
run_examples "find_package:" "$work/find-package" "$stage/lib"
build_with_pkg_config "prefix $stage" "$work/pkg-config" "$stage/lib/pkgconfig"
LD_LIBRARY_PATH=$stage/lib run_examples "pkg-config:" "$work/pkg-config" "$stage/lib"

# ---- Layouts 2 and 3: one more build, configured with an absolute libdir outside the prefix,
# then again with Debian's multiarch libdir ----
alt_build=$work/alt-build
alt=$work/alt
maintainer="Packaging Test <packaging-test@example.invalid>"
triplet=$(gcc -dumpmachine)
# name:libdir:the prefix that find_package is given (it looks in <prefix>/lib*/cmake/OrvoMotionApi)
for layout in "absolute:$alt/opt/orvo/lib:$alt/opt/orvo" "multiarch:lib/$triplet:$alt/usr"; do
    IFS=: read -r name libdir find_prefix <<<"$layout"
    [ "${libdir#/}" != "$libdir" ] && full_libdir=$libdir || full_libdir=$alt/usr/$libdir
    rm -rf "$alt"
    cmake -S "$src" -B "$alt_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_WERROR=ON \
        -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=OFF \
        -DCMAKE_INSTALL_PREFIX="$alt/usr" -DCMAKE_INSTALL_LIBDIR="$libdir" \
        -DORVO_PACKAGE_MAINTAINER="$maintainer" >"$work/alt-$name.log"
    cmake --build "$alt_build" -j "$jobs" >>"$work/alt-$name.log"
    cmake --install "$alt_build" >>"$work/alt-$name.log"
    label="libdir $libdir"
    check "$label: the library is in it" test -f "$full_libdir/libOrvoMotionApi.so.0.1.0"
    pc_variables_are "$label" "$full_libdir/pkgconfig" "$full_libdir" "$alt/usr/include"
    uses_library "$label: installed orvoctl finds the library by itself" "$alt/usr/bin/orvoctl" "$full_libdir"
    runs_and_prints "$label: installed orvoctl reads module 1" "4321" \
        "$alt/usr/bin/orvoctl" -p "$port" -b 115200 -m 1 get axis pos
    build_with_find_package "$label" "$work/find-package-$name" -DCMAKE_PREFIX_PATH="$find_prefix"
    run_examples "$label, find_package:" "$work/find-package-$name" "$full_libdir" read_position_c
    build_with_pkg_config "$label" "$work/pkg-config-$name" "$full_libdir/pkgconfig"
    LD_LIBRARY_PATH=$full_libdir run_examples "$label, pkg-config:" "$work/pkg-config-$name" "$full_libdir" \
        read_position_c
done

# A maintainer set at configure time, and cpack's output in the build folder wherever cpack runs.
elsewhere=$work/cpack-cwd
mkdir -p "$elsewhere"
rm -rf "$alt_build/packages"
if (cd "$elsewhere" && cpack --config "$alt_build/CPackConfig.cmake" >"$work/cpack-alt.log" 2>&1); then
    alt_deb=$(ls "$alt_build"/packages/orvomotionapi_*.deb 2>/dev/null | head -n 1)
    check "cpack run elsewhere leaves the .deb in the build's packages folder" test -n "$alt_deb"
    expect "cpack leaves nothing in the folder it runs in" "" "$(ls -A "$elsewhere")"
    [ -n "$alt_deb" ] && expect "the .deb's maintainer is the one configured" "$maintainer" "$(dpkg-deb -f "$alt_deb" Maintainer)"
else
    fail "cpack of the second build:"
    cat "$work/cpack-alt.log"
fi

# ---- The .deb ----
if cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1; then
    pass "cpack builds the .deb"
else
    fail "cpack builds the .deb:"
    cat "$work/cpack.log"
fi
deb=$(ls "$work"/packages/orvomotionapi_*.deb 2>/dev/null | head -n 1)
if [ -n "$deb" ]; then
    echo "package: $(basename "$deb")"
    expect "the .deb's version" 0.1.0 "$(dpkg-deb -f "$deb" Version)"
    depends=$(dpkg-deb -f "$deb" Depends)
    check "the .deb depends on the C and C++ runtimes ($depends)" \
        grep -Eq 'libc6 .*libstdc\+\+6' <<<"$depends"
    contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
    for file in ./usr/include/OrvoMotionApi.h ./usr/include/OrvoMotionTable.h ./usr/lib/libOrvoMotionApi.so.0.1.0 \
        ./usr/lib/libOrvoMotionApi.so.0 ./usr/lib/libOrvoMotionApi.so ./usr/lib/pkgconfig/OrvoMotionApi.pc \
        ./usr/lib/cmake/OrvoMotionApi/OrvoMotionApiConfig.cmake ./usr/bin/orvoctl ./usr/bin/orvo-sim; do
        check "the .deb holds ${file#.}" grep -qx -- "$file" <<<"$contents"
    done
    unpacked=$work/deb-root
    dpkg-deb -x "$deb" "$unpacked"
    for file in ./usr/share/doc/orvomotionapi/copyright ./usr/share/doc/orvomotionapi/changelog.Debian.gz \
        ./usr/share/man/man1/orvo-sim.1 ./usr/share/man/man1/orvoctl.1 ./usr/share/man/man3/OrvoMotionApi.3; do
        check "the .deb holds ${file#.}" grep -qx -- "$file" <<<"$contents"
    done
    expect "the .deb holds a man page per export" "$exports" \
        "$(sed -n 's|^\./usr/share/man/man3/\(ORVOTech_QDRV_.*\)\.3$|\1|p' <<<"$contents" | sort)"
    if [ -f "$stage/share/bash-completion/completions/orvoctl" ]; then
        check "the .deb holds orvoctl's bash completion" \
            grep -qx ./usr/share/bash-completion/completions/orvoctl <<<"$contents"
    else
        echo "skipped: the build installs no bash completion for orvoctl"
    fi
    expect "the .deb's maintainer by default" "OrvoMotionApi maintainers <orvomotionapi@localhost>" \
        "$(dpkg-deb -f "$deb" Maintainer)"
    # Every ELF file stripped, its debug symbols in the dbgsym package under its build id.
    dbgsym=$(ls "$work"/packages/orvomotionapi-dbgsym_*.ddeb 2>/dev/null | head -n 1)
    check "cpack builds the dbgsym package" test -n "$dbgsym"
    debug_files=$([ -n "$dbgsym" ] && dpkg-deb -c "$dbgsym" | awk '{ print $6 }')
    for file in usr/bin/orvoctl usr/bin/orvo-sim usr/lib/libOrvoMotionApi.so.0.1.0; do
        check "the .deb's $file is stripped" sh -c "! readelf -S '$unpacked/$file' | grep -q '\.debug_info'"
        id=$(readelf -n "$unpacked/$file" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
        check "the dbgsym package holds the symbols of $file" \
            grep -qx "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" <<<"$debug_files"
    done
    # The Python package sits in Debian's folder for system packages and names the library's folder.
    python_dir=usr/lib/python3/dist-packages/orvomotion
    for file in __init__.py bus.py py.typed _installed.py; do
        check "the .deb holds /$python_dir/$file" grep -qx -- "./$python_dir/$file" <<<"$contents"
    done
    expect "the .deb's Python package loads the library from /usr/lib" "/usr/lib 0.1.0" \
        "$(cd "$work" && PYTHONPATH=$unpacked/usr/lib/python3/dist-packages /usr/bin/python3 -c \
            'import orvomotion, orvomotion._installed as i; print(i.LIBRARY_DIR, orvomotion.__version__)' 2>&1)"
    pc_variables_are "the unpacked .deb" "$unpacked/usr/lib/pkgconfig" "$unpacked/usr/lib" "$unpacked/usr/include"
    build_with_pkg_config "the unpacked .deb" "$work/pkg-config-deb" "$unpacked/usr/lib/pkgconfig"
    LD_LIBRARY_PATH=$unpacked/usr/lib run_examples "the unpacked .deb, pkg-config:" "$work/pkg-config-deb" \
        "$unpacked/usr/lib" read_position_c
else
    fail "no .deb in $work/packages"
fi

echo "install and packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
