#!/bin/sh
# CI: the whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer (g++, build-asan/).
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-asan}

# The packages of "./dev.sh test".
./dev.sh deps --test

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
