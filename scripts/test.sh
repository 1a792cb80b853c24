#!/bin/sh
# Installs what is missing, builds, and runs every test: once in a normal build and
# once with AddressSanitizer + UndefinedBehaviorSanitizer. Each test run happens in a
# private network namespace with only loopback up, so nothing a test sends can leave
# this machine.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

# Many tests spend their time waiting on timers and sockets: two per core keeps the
# cores busy.
jobs=$(( $(nproc) * 2 ))
echo "=== $(nproc) cores: up to $jobs tests at once ==="
status=0

run_suite() { # run_suite <build-dir> <label>
    dir=$1
    label=$2
    work=$(mktemp -d)
    mkdir -m 0700 "$work/runtime" "$work/config"
    echo "=== $label tests ==="
    userns=""
    [ "$(id -u)" -eq 0 ] || userns="--map-root-user"
    # shellcheck disable=SC2086
    if ! XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" \
        QT_QPA_PLATFORM=offscreen \
        LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0" \
        ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        unshare --net $userns sh -c "ip link set lo up && exec xvfb-run -a -s '-screen 0 1280x1024x24 -nolisten tcp' ctest --test-dir '$dir' --output-on-failure --timeout 300 -j $jobs"; then
        status=1
    fi
    rm -rf "$work"
}

"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release
run_suite "$top/build" "Release"

"$top/scripts/build.sh" "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVALKOR_SANITIZE=ON -DVALKOR_BENCH=OFF
run_suite "$top/build-asan" "Sanitizer"

# libFuzzer targets (clang, ASan + UBSan), a bounded number of runs each.
"$top/tests/fuzz/fuzz.sh" "$top/build-fuzz" || status=1

exit $status
