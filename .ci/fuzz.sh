#!/bin/sh
# CI: the libFuzzer targets (clang, build-fuzz/): replay the inputs kept in fuzz/, then fuzz each target for a
# bounded time. Any crash, sanitizer report, leak or timeout fails the run.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
# Seconds of fuzzing per target.
FUZZ_SECONDS=${FUZZ_SECONDS:-120}

# The build packages, and clang with libFuzzer.
./dev.sh deps clang libclang-rt-14-dev

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DMARNOCK_SANITIZE=ON -DMARNOCK_FUZZ=ON
cmake --build "$BUILD_DIR" -j "$(nproc)" --target fuzz-http fuzz-analyzer fuzz-appcast fuzz-mef

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/.ci/lsan.supp"

# The kept inputs (seeds, and every input that once failed) must all pass before any fuzzing.
for target in http analyzer appcast mef; do
    kept="fuzz/corpus/$target"
    [ -d "fuzz/regressions/$target" ] && kept="$kept fuzz/regressions/$target"
    # shellcheck disable=SC2086
    "$BUILD_DIR/fuzz/fuzz-$target" -runs=0 -timeout=10 -max_len=1048576 $kept
done

# fuzz TARGET MAX_LEN: fuzzes for FUZZ_SECONDS into a scratch corpus seeded from fuzz/; inputs beyond MAX_LEN
# bytes are not tried (large trees only slow the search down).
fuzz() {
    target=$1
    work="$BUILD_DIR/fuzz/$target"
    kept="fuzz/corpus/$target"
    [ -d "fuzz/regressions/$target" ] && kept="$kept fuzz/regressions/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    # shellcheck disable=SC2086
    "$BUILD_DIR/fuzz/fuzz-$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -max_len="$2" \
        -dict="fuzz/$target.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
        "$work/corpus" $kept >"$work.log" 2>&1
}

# All at once: each is single-threaded and stops after FUZZ_SECONDS of wall time, so the run takes that long
# however many cores there are.
fuzz http 8192 &
http=$!
fuzz analyzer 12288 &
analyzer=$!
fuzz appcast 4096 &
appcast=$!
fuzz mef 8192 &
mef=$!
failed=""
wait "$http" || failed="$failed http"
wait "$analyzer" || failed="$failed analyzer"
wait "$appcast" || failed="$failed appcast"
wait "$mef" || failed="$failed mef"

for target in http analyzer appcast mef; do
    echo "=== fuzz-$target"
    case " $failed " in
    *" $target "*) tail -n 100 "$BUILD_DIR/fuzz/$target.log" ;;
    *) grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|Done|stat::)' "$BUILD_DIR/fuzz/$target.log" ;;
    esac
done
if [ -n "$failed" ]; then
    for target in $failed; do
        echo "fuzz.sh: fuzz-$target failed; the input is in $BUILD_DIR/fuzz/$target/artifacts/ (once fixed," \
            "add it to fuzz/regressions/$target/)" >&2
    done
    exit 1
fi
