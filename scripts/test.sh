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
# What failed is said again at the very end, where a short view of the log still shows it.
summary=$(mktemp)

run_suite() { # run_suite <build-dir> <label>
    dir=$1
    label=$2
    work=$(mktemp -d)
    mkdir -m 0700 "$work/runtime" "$work/config"
    echo "=== $label tests ==="
    # Tests that failed run once more, two at a time. Many tests here are about timing
    # (device time-outs, audio pacing) and a machine crowded by the tests themselves can
    # miss a deadline; a fault fails both runs. Every test that needed the second run is
    # named in the log.
    cat > "$work/run" <<EOF
cd '$dir'
ctest --output-on-failure --timeout 300 -j $jobs && exit 0
echo "=== $label: the tests that failed run once more, two at a time ==="
cp Testing/Temporary/LastTestsFailed.log '$work/failed' 2>/dev/null
ctest --rerun-failed --output-on-failure --timeout 300 -j 2 && {
echo "=== $label: passed on the second run (load-sensitive, see above):" \$(cat '$work/failed') "==="
exit 0
}
echo "=== $label: failed twice:" \$(cat Testing/Temporary/LastTestsFailed.log 2>/dev/null) >> '$summary'
# The lines that say why, from the second run's output.
grep -E -i -B2 -A3 'assert|error:|fail|timeout|sanitizer' Testing/Temporary/LastTest.log | tail -n 60 >> '$summary'
exit 1
EOF
    userns=""
    [ "$(id -u)" -eq 0 ] || userns="--map-root-user"
    # shellcheck disable=SC2086
    if ! XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" \
        QT_QPA_PLATFORM=offscreen \
        LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0" \
        ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        unshare --net $userns sh -c "ip link set lo up && exec xvfb-run -a -s '-screen 0 1280x1024x24 -nolisten tcp' sh '$work/run'"; then
        status=1
        echo "=== $label tests failed ===" >> "$summary"
    fi
    rm -rf "$work"
}

"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release
run_suite "$top/build" "Release"

"$top/scripts/build.sh" "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVALKOR_SANITIZE=ON -DVALKOR_BENCH=OFF
run_suite "$top/build-asan" "Sanitizer"

# libFuzzer targets (clang, ASan + UBSan), a bounded number of runs each.
if ! "$top/tests/fuzz/fuzz.sh" "$top/build-fuzz"; then
    status=1
    echo "=== fuzzing failed (see above) ===" >> "$summary"
fi

if [ $status -ne 0 ]; then
    echo "=== what failed ==="
    cat "$summary"
fi
rm -f "$summary"
exit $status
