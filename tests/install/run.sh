#!/usr/bin/env bash
# tests/install/run.sh BUILD_DIR   (after `cmake --build --preset linux`: tests/install/run.sh build/linux)
#
# The installed package as its users meet it. BUILD_DIR is installed into BUILD_DIR/stage (the
# prefix the Python tests use afterwards); the examples are built against it through find_package
# and through pkg-config and run against the installed orvo-sim; the same for two more layouts of
# the libdir (absolute and outside the prefix, and Debian's multiarch lib/<triplet>), each from a
# build of its own; then cpack's .deb is checked (its whole file list, control files and lintian),
# installed by dpkg into a root of its own where man finds its pages, and an example built and run
# against what it holds. Prints one line per check and "N passed, N failed" at the end.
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
# orvod: the program, its dashboard, its systemd unit and its configuration.
check "installed bin/orvod" test -x "$stage/bin/orvod"
uses_library "installed orvod finds the prefix's library by itself" "$stage/bin/orvod" "$stage/lib"
for file in share/orvod/web/index.html share/orvod/web/app.js share/orvod/web/vendor/uPlot.iife.min.js \
    lib/systemd/system/orvod.service etc/orvod/orvod.json; do
    check "installed $file" test -f "$stage/$file"
done
check "orvod.service starts the installed orvod" grep -q "^ExecStart=$stage/bin/orvod " \
    "$stage/lib/systemd/system/orvod.service"
check "orvod.service stops what a killed orvod left moving with the installed orvod" \
    grep -q "^ExecStopPost=$stage/bin/orvod --config $stage/etc/orvod/orvod.json --stop-recorded" \
    "$stage/lib/systemd/system/orvod.service"
if command -v systemd-analyze >/dev/null; then
    runs_and_prints "systemd-analyze verifies orvod.service" "" systemd-analyze verify \
        "$stage/lib/systemd/system/orvod.service"
fi
expect "libOrvoMotionApi.so.0 links to the versioned file" libOrvoMotionApi.so.0.1.0 \
    "$(readlink "$stage/lib/libOrvoMotionApi.so.0")"
expect "libOrvoMotionApi.so (for linking) links to the SONAME" libOrvoMotionApi.so.0 \
    "$(readlink "$stage/lib/libOrvoMotionApi.so")"
expect "SONAME" libOrvoMotionApi.so.0 \
    "$(readelf -d "$stage/lib/libOrvoMotionApi.so.0.1.0" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
expect "the installed library exports exactly the export list" "$(sort "$build/api/OrvoMotionApi.exports")" \
    "$(nm -D --defined-only "$stage/lib/libOrvoMotionApi.so.0.1.0" | awk '$2 == "T" { print $3 }' | sort)"
uses_library "installed orvoctl finds the prefix's library by itself" "$stage/bin/orvoctl" "$stage/lib"
# orvo-historian: the program and its systemd unit.
check "installed bin/orvo-historian" test -x "$stage/bin/orvo-historian"
uses_library "installed orvo-historian finds the prefix's library by itself" "$stage/bin/orvo-historian" "$stage/lib"
check "installed lib/systemd/system/orvo-historian.service" test -f "$stage/lib/systemd/system/orvo-historian.service"
check "orvo-historian.service starts the installed orvo-historian" \
    grep -q "^ExecStart=$stage/bin/orvo-historian " "$stage/lib/systemd/system/orvo-historian.service"
if command -v systemd-analyze >/dev/null; then
    runs_and_prints "systemd-analyze verifies orvo-historian.service" "" systemd-analyze verify \
        "$stage/lib/systemd/system/orvo-historian.service"
fi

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
runs_and_prints "share/doc/orvomotionapi/changelog.gz opens on this version" "^orvomotionapi \(0\.1\.0\) " \
    gzip -dc "$docs/changelog.gz"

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
python_deb=$(ls "$work"/packages/python3-orvomotion_*.deb 2>/dev/null | head -n 1)
check "cpack builds python3-orvomotion beside orvomotionapi" test -n "$python_deb"
if [ -n "$deb" ] && [ -n "$python_deb" ]; then
    echo "packages: $(basename "$deb") $(basename "$python_deb")"
    for package in "$deb" "$python_deb"; do
        expect "$(basename "$package")'s version" 0.1.0 "$(dpkg-deb -f "$package" Version)"
        expect "$(basename "$package")'s maintainer by default" \
            "OrvoMotionApi maintainers <maintainers@orvomotionapi.invalid>" "$(dpkg-deb -f "$package" Maintainer)"
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    check "orvomotionapi depends on the C and C++ runtimes ($depends)" \
        grep -Eq 'libc6 .*libstdc\+\+6' <<<"$depends"
    expect "python3-orvomotion depends on Python and this version of the library" \
        "python3, orvomotionapi (= 0.1.0)" "$(dpkg-deb -f "$python_deb" Depends)"
    expect "python3-orvomotion is for every architecture" all "$(dpkg-deb -f "$python_deb" Architecture)"
    expect "orvomotionapi recommends bash-completion, which loads orvoctl's completion" \
        bash-completion "$(dpkg-deb -f "$deb" Recommends)"
    contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
    python_contents=$(dpkg-deb -c "$python_deb" | awk '{ print $6 }')
    unpacked=$work/deb-root
    dpkg-deb -x "$deb" "$unpacked"
    dpkg-deb -x "$python_deb" "$unpacked"

    # Each package's whole file list, folders aside: what a user gets and nothing more (no page
    # generator, no test program, no uncompressed page, nothing under /usr/etc).
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" | tr '[:upper:]' '[:lower:]')
    expected_files=$(
        printf '%s\n' ./usr/bin/orvo-sim ./usr/bin/orvoctl ./usr/bin/orvod ./usr/bin/orvo-historian \
            ./usr/include/OrvoMotionApi.h ./usr/include/OrvoMotionTable.h ./usr/include/OrvoParameters.h \
            ./usr/lib/libOrvoMotionApi.so ./usr/lib/libOrvoMotionApi.so.0 ./usr/lib/libOrvoMotionApi.so.0.1.0 \
            ./usr/lib/pkgconfig/OrvoMotionApi.pc \
            ./usr/lib/cmake/OrvoMotionApi/OrvoMotionApiConfig.cmake \
            ./usr/lib/cmake/OrvoMotionApi/OrvoMotionApiConfigVersion.cmake \
            ./usr/lib/cmake/OrvoMotionApi/OrvoMotionApiTargets.cmake \
            "./usr/lib/cmake/OrvoMotionApi/OrvoMotionApiTargets-${build_type:-noconfig}.cmake" \
            ./etc/orvod/orvod.json ./usr/lib/systemd/system/orvod.service \
            ./usr/lib/systemd/system/orvo-historian.service ./usr/share/man/man1/orvo-historian.1.gz \
            ./usr/share/bash-completion/completions/orvoctl \
            ./usr/share/doc/orvomotionapi/copyright ./usr/share/doc/orvomotionapi/changelog.gz \
            ./usr/share/man/man1/orvo-sim.1.gz ./usr/share/man/man1/orvoctl.1.gz ./usr/share/man/man1/orvod.1.gz
        for name in $exports OrvoMotionApi; do echo "./usr/share/man/man3/$name.3.gz"; done
        (cd "$src/daemon/web" && find . -type f | sed 's|^\./|./usr/share/orvod/web/|')
    )
    expect "orvomotionapi's files are these and no others" "$(sort <<<"$expected_files")" \
        "$(grep -v '/$' <<<"$contents" | sort)"
    expected_python_files=$(
        (cd "$src/bindings/python/orvomotion" && ls -- *.py py.typed) | sed 's|^|./usr/lib/python3/dist-packages/orvomotion/|'
        printf '%s\n' ./usr/lib/python3/dist-packages/orvomotion/_installed.py \
            ./usr/share/doc/python3-orvomotion/copyright ./usr/share/doc/python3-orvomotion/changelog.gz
    )
    expect "python3-orvomotion's files are these and no others" "$(sort -u <<<"$expected_python_files")" \
        "$(grep -v '/$' <<<"$python_contents" | sort)"
    bad_pages=$(for page in "$unpacked"/usr/share/man/man*/*.gz; do gzip -t "$page" 2>/dev/null || echo "$page"; done)
    expect "the .deb's manual pages are whole gzip files" "" "$bad_pages"
    missing=$(for name in $exports; do zgrep -qw -- "$name" "$unpacked/usr/share/man/man3/$name.3.gz" || echo "$name"; done)
    expect "zgrep finds every exported name in the .deb's manual pages" "" "$missing"
    control=$work/deb-control
    dpkg-deb -e "$deb" "$control"
    expect "orvomotionapi's shlibs file" "libOrvoMotionApi 0 orvomotionapi (>= 0.1.0)" "$(cat "$control/shlibs" 2>&1)"
    expect "orvomotionapi activates libc's ldconfig trigger" "activate-noawait ldconfig" "$(cat "$control/triggers" 2>&1)"
    expect "orvomotionapi keeps orvod's configuration as a conffile" /etc/orvod/orvod.json "$(cat "$control/conffiles" 2>&1)"
    expect "orvod's service starts the packaged program with the packaged configuration" \
        "ExecStart=/usr/bin/orvod --config /etc/orvod/orvod.json" \
        "$(grep '^ExecStart=' "$unpacked/usr/lib/systemd/system/orvod.service")"

    # Installed by dpkg itself, into a root and a package database of its own (unpacked, not
    # configured: the ldconfig of the maintainer scripts is the host's business), then found by
    # name as a user finds it: man, dpkg -L, the loader, Python.
    root=$work/dpkg-root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/status"
    if dpkg --root="$root" --log="$work/dpkg.log" --force-not-root --force-depends --unpack "$deb" "$python_deb" \
        >"$work/dpkg-unpack.log" 2>&1; then
        pass "dpkg unpacks both packages into a root of its own"
    else
        fail "dpkg does not unpack the packages:"
        cat "$work/dpkg-unpack.log"
    fi
    for package in orvomotionapi python3-orvomotion; do
        [ "$package" = orvomotionapi ] && listed=$contents || listed=$python_contents
        expect "dpkg lists $package's files as installed" "$(grep -v '/$' <<<"$listed" | sed 's|^\.||' | sort)" \
            "$(dpkg --root="$root" -L "$package" 2>&1 | while read -r f; do [ -d "$root$f" ] || echo "$f"; done | sort)"
    done
    runs_and_prints "man ORVOTech_QDRV_Sync_MoveAbsolute finds the installed page" "^RETURN VALUE" \
        env MANWIDTH=80 MANPAGER=cat man -M "$root/usr/share/man" ORVOTech_QDRV_Sync_MoveAbsolute
    for page in "3 OrvoMotionApi" orvoctl orvo-sim orvod; do
        # shellcheck disable=SC2086
        runs_and_prints "man $page finds the installed page" "^NAME" \
            env MANWIDTH=80 MANPAGER=cat man -M "$root/usr/share/man" $page
    done
    warnings=$(for page in "$root"/usr/share/man/man*/*.gz; do
        MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null | sed "s|^|$(basename "$page"): |"
    done)
    expect "man renders every installed page without a warning" "" "$warnings"
    for program in orvo-sim orvoctl orvod; do
        runs_and_prints "the installed $program runs from the dpkg root" "^$program 0\.1\.0" \
            env LD_LIBRARY_PATH="$root/usr/lib" "$root/usr/bin/$program" --version
    done
    # The Python package sits in Debian's folder for system packages and names the library's folder.
    expect "python3-orvomotion loads the library from /usr/lib" "/usr/lib 0.1.0" \
        "$(cd "$work" && PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c \
            'import orvomotion, orvomotion._installed as i; print(i.LIBRARY_DIR, orvomotion.__version__)' 2>&1)"

    # lintian, as Debian's archive would run it: no error and no warning but the ones these packages
    # keep on purpose (library, header and programs in one package, so no separate lib<name>0 and
    # -dev packages; the libdir of the build rather than a multiarch one; and the ldconfig calls
    # that cpack writes into postinst and postrm besides the trigger).
    if command -v lintian >/dev/null; then
        kept=package-name-doesnt-match-sonames,link-to-shared-library-in-wrong-package
        kept=$kept,pkg-config-unavailable-for-cross-compilation,maintscript-calls-ldconfig
        if lintian --fail-on error,warning --suppress-tags "$kept" "$deb" "$python_deb" >"$work/lintian.log" 2>&1; then
            pass "lintian finds no error and no warning in the packages"
        else
            fail "lintian on the packages:"
            cat "$work/lintian.log"
        fi
    else
        echo "skipped: lintian is not installed"
    fi
    # Every ELF file stripped, its debug symbols in the dbgsym package under its build id.
    dbgsym=$(ls "$work"/packages/orvomotionapi-dbgsym_*.ddeb 2>/dev/null | head -n 1)
    check "cpack builds the dbgsym package" test -n "$dbgsym"
    debug_files=$([ -n "$dbgsym" ] && dpkg-deb -c "$dbgsym" | awk '{ print $6 }')
    for file in usr/bin/orvoctl usr/bin/orvo-sim usr/bin/orvod usr/lib/libOrvoMotionApi.so.0.1.0; do
        check "the .deb's $file is stripped" sh -c "! readelf -S '$unpacked/$file' | grep -q '\.debug_info'"
        id=$(readelf -n "$unpacked/$file" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
        check "the dbgsym package holds the symbols of $file" \
            grep -qx "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" <<<"$debug_files"
    done
    pc_variables_are "the unpacked .deb" "$unpacked/usr/lib/pkgconfig" "$unpacked/usr/lib" "$unpacked/usr/include"
    build_with_pkg_config "the unpacked .deb" "$work/pkg-config-deb" "$unpacked/usr/lib/pkgconfig"
    LD_LIBRARY_PATH=$unpacked/usr/lib run_examples "the unpacked .deb, pkg-config:" "$work/pkg-config-deb" \
        "$unpacked/usr/lib" read_position_c
else
    fail "no orvomotionapi and python3-orvomotion packages in $work/packages"
fi

echo "install and packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
