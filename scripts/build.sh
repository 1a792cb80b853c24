#!/bin/sh
# build.sh <build-dir> [extra cmake arguments]: configures and builds with Ninja.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
# Configure every time: a folder that gained its first CMakeLists.txt joins the build.
cmake -S "$top" -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" --parallel "$(nproc)"
