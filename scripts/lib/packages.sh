# Installs missing Debian packages when running as root; otherwise names them and fails.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
}

# What scripts/demo needs and no more: the compiler and CMake, orvo-sim's and orvoctl's option and
# JSON headers, man for the pages the tour names, python3 for its Python script.
ensure_demo_packages() {
    ensure_packages cmake make g++ gcc binutils libcli11-dev nlohmann-json3-dev man-db python3
}

# The packages every build here needs: the demo's, GoogleTest, groff (the pages' test renders them),
# orvod's Boost.Asio and Beast and SQLite, Prometheus, and the MQTT client with the broker and tools
# its tests run.
ensure_build_packages() {
    ensure_demo_packages
    ensure_packages libgtest-dev groff-base libboost-dev
    # orvod's history in SQLite; Debian's prometheus for promtool and the server that its metrics tests run.
    ensure_packages libsqlite3-dev prometheus
    ensure_mqtt_packages
    ensure_plant_db_packages
}

# orvod alone, without its tests: Boost, OpenSSL, SQLite, the MQTT client library and libpqxx for the
# plant's PostgreSQL history (scripts/demo --with-orvod).
ensure_daemon_packages() {
    ensure_packages libboost-dev pkg-config libmosquitto-dev libssl-dev libsqlite3-dev libpqxx-dev
    ensure_sparkplug_packages
}

# Sparkplug B's payload: the protobuf-c compiler that makes its C code, and its run-time library.
ensure_sparkplug_packages() {
    ensure_packages protobuf-c-compiler libprotobuf-c-dev
}

# orvo-historian's PostgreSQL client (libpqxx, libpq) and the server its tests start in a temporary
# folder (initdb, pg_ctl); runuser (util-linux) runs that server as nobody when the tests run as root.
ensure_plant_db_packages() {
    ensure_packages pkg-config libpqxx-dev libpq-dev postgresql-15 util-linux
}

# orvod's broker client, and the brokers (mosquitto; RabbitMQ with its MQTT plugin, a 3.1.1 broker
# that clusters), clients, openssl and browser that its tests run against.
ensure_mqtt_packages() {
    ensure_packages pkg-config libmosquitto-dev libssl-dev mosquitto mosquitto-clients openssl chromium rabbitmq-server
    ensure_sparkplug_packages
}

# The Sparkplug host and Home Assistant check (tests/mqtt/sparkplug): Node.js and its pinned npm
# packages, mqtt and sparkplug-payload, an independent client and decoder.
ensure_sparkplug_test_packages() {
    ensure_packages nodejs || return 1
    command -v npm >/dev/null || ensure_packages npm || return 1
    npm ci --prefix tests/mqtt/sparkplug --no-audit --no-fund --loglevel=error
}

# The Windows cross toolchains, Wine (32- and 64-bit), GoogleTest's sources to cross-build and LLVM's
# MSVC-style tools.
# Returns non-zero, having said why, when they cannot be had here.
ensure_windows_packages() {
    if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
        if [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
            dpkg --add-architecture i386 || return 1
        fi
    fi
    # llvm-dlltool makes the MSVC import libraries; clang-cl and lld-link build the MSVC-style host.
    ensure_packages g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix googletest wine wine64 wine32:i386 \
        llvm lld clang clang-tools
    # The Wine suites run the API tests through ser2net too, as the Linux line tests do.
    ensure_packages ser2net python3
}

# The dashboard's browser test: Chromium, Node.js and the test's pinned npm packages (puppeteer-core,
# which drives the system's Chromium and downloads no browser of its own).
ensure_browser_test_packages() {
    ensure_packages chromium nodejs || return 1
    command -v npm >/dev/null || ensure_packages npm || return 1
    PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix tests/daemon/browser --no-audit --no-fund --loglevel=error
}

# The Python binding's tests and bench: pytest, pip, setuptools and wheel for the install into a
# fresh virtual environment, mypy for the type hints, pyserial for bench/python_bench.py's baseline.
ensure_python_packages() {
    ensure_packages python3-pytest python3-venv python3-setuptools python3-wheel python3-pip python3-mypy python3-serial
}

# The install checks: pkg-config and dpkg-deb for the prefix and the .deb, file for cpack's
# dependency list, lintian over the .deb.
ensure_install_check_packages() {
    ensure_packages pkg-config file dpkg-dev lintian
}
