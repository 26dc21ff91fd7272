#!/bin/sh
# One entry for a fresh Debian machine: installs what the build needs, builds, then runs the service
# ("./dev.sh run") or the whole test suite ("./dev.sh test"). Works as root and, through sudo, as a user.
# "./dev.sh deps [--test] [package...]" only installs: the build packages, with --test also the test
# packages, and any further packages named (the CI scripts use it).
set -eu
cd "$(dirname "$0")"

BUILD_PACKAGES="build-essential cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev libbdd-dev libssl-dev libgmp-dev"
TEST_PACKAGES="xvfb xauth openssl curl trayer xdotool fonts-wqy-microhei chromium python3 patchelf desktop-file-utils"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
    missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    as_root apt-get update -q
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

build() {
    cmake -S . -B "${BUILD_DIR:-build}" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" ${CMAKE_ARGS:-}
    cmake --build "${BUILD_DIR:-build}"
}

case "${1:-}" in
run)
    # shellcheck disable=SC2086
    install_packages $BUILD_PACKAGES
    build
    exec "${BUILD_DIR:-build}/app/MarnockApp"
    ;;
test)
    # shellcheck disable=SC2086
    install_packages $BUILD_PACKAGES $TEST_PACKAGES
    build
    ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --timeout 600
    ;;
deps)
    shift
    packages=$BUILD_PACKAGES
    if [ "${1:-}" = "--test" ]; then
        packages="$packages $TEST_PACKAGES"
        shift
    fi
    # shellcheck disable=SC2086
    install_packages $packages "$@"
    ;;
*)
    echo "usage: $0 run|test|deps [--test] [package...]" >&2
    exit 2
    ;;
esac
