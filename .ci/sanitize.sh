#!/bin/sh
# CI: the whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer (g++, build-asan/).
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-asan}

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

# The packages of "./dev.sh test", read from dev.sh so that the lists cannot drift apart.
packages=$(sed -n 's/^\(BUILD\|TEST\)_PACKAGES="\(.*\)"$/\2/p' dev.sh)
[ -n "$packages" ] || { echo "sanitize.sh: no package lists found in dev.sh" >&2; exit 1; }
# shellcheck disable=SC2086
install_packages $packages

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DMARNOCK_SANITIZE=ON
cmake --build "$BUILD_DIR" -j "$(nproc)"

# A report fails the test that caused it: ASan and UBSan stop the process at the first error (the build
# passes -fno-sanitize-recover), LeakSanitizer makes it exit non-zero at its end. The service processes
# that tests start inherit these settings; programs built without sanitizers ignore them.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/.ci/lsan.supp"
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 600
