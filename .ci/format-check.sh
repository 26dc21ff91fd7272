#!/bin/sh
# Fails when a tracked C++ file differs from what the checked-in .clang-format makes of it.
set -eu
cd "$(dirname "$0")/.."
./dev.sh deps clang-format
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
