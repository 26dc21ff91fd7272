#!/bin/sh
# Builds MarnockApp and fta-analyze in Release and packs the self-contained image and its .tar.gz.
#
# usage: packaging/make-image.sh [build-dir] [out-dir]
# build-dir defaults to build (configured as Release if it is not), out-dir to <build-dir>/image; the image
# lands in <out-dir>/MarnockApp/ and the archive in <out-dir>/MarnockApp-<version>-<arch>.tar.gz.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build}
out_dir=${2:-$build_dir/image}

if [ -f "$build_dir/CMakeCache.txt" ]; then
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
    if [ "$build_type" != Release ]; then
        echo "make-image.sh: switching $build_dir from build type '${build_type:-none}' to Release" \
            "(configure it back by hand for other builds)" >&2
    fi
    cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release
elif command -v ninja >/dev/null; then
    cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
else
    cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build_dir" --target MarnockApp fta-analyze

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
exec "$source_dir/packaging/assemble-image.sh" --app "$build_dir/app/MarnockApp" \
    --analyzer "$build_dir/tools/fta-analyze" --version "$version" --out "$out_dir"
