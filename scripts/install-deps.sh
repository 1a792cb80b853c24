#!/bin/sh
# Installs the Debian packages the build and the tests need, when they are missing.
set -eu

# libliquid-dev is for one benchmark's comparison chain (bench_chains), nothing else.
packages="g++ cmake ninja-build pkg-config qtbase5-dev libqt5websockets5-dev libopus-dev
libfftw3-dev libusb-1.0-0-dev libftdi1-dev libgtest-dev libgmock-dev libbenchmark-dev
xvfb xauth iproute2 util-linux python3-websockets python3-numpy python3-scipy opus-tools
clang libclang-rt-14-dev libliquid-dev"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
# shellcheck disable=SC2086
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing
