#!/bin/sh
# fuzz.sh [build-dir]: builds the libFuzzer targets with clang (ASan + UBSan) in their
# own build folder and runs each for a bounded number of inputs, starting from its seed
# corpus. Any crash, sanitizer report, leak or time-out fails the script; the input that
# caused it is kept in <build-dir>/fuzz-artifacts.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$top/build-fuzz}
runs=${VALKOR_FUZZ_RUNS:-200000}
targets="cmdparser"

if [ ! -f "$dir/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALKOR_FUZZ=ON -DVALKOR_BENCH=OFF
fi
for t in $targets; do
    cmake --build "$dir" --parallel "$(nproc)" --target "fuzz_$t"
done

mkdir -p "$dir/fuzz-artifacts"
status=0
for t in $targets; do
    echo "=== fuzz_$t: $runs runs ==="
    work=$(mktemp -d)
    # New inputs go to a scratch corpus; the seeds in the source tree stay as they are.
    # The fuzzer's progress goes to a log beside its artifacts: only its end is shown,
    # so that the run's own summary stays near the end of the output.
    log="$dir/fuzz-artifacts/$t.log"
    if LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0" \
        "$dir/fuzz/fuzz_$t" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -dict="$top/tests/fuzz/$t.dict" -artifact_prefix="$dir/fuzz-artifacts/$t-" \
        -print_final_stats=1 "$work" "$top/tests/fuzz/corpus/$t" > "$log" 2>&1; then
        grep -E "^Done|^stat::" "$log"
    else
        status=1
        tail -n 60 "$log"
    fi
    rm -rf "$work"
done
exit $status
