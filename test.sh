#!/usr/bin/env bash
# Builds Quorvel and runs every test through CTest. Installs what it needs first.
#   ./test.sh            configure, build, run the whole suite
#   QUORVEL_CHECKED=0 ./test.sh   without the checked (sanitizer) builds and short fuzz runs
#   ./test.sh -L unit    extra arguments go to ctest (the main build only)
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

build=build/test
# Everything is built here: a missing dependency fails the configure (optional
# parts otherwise turn themselves off).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_REQUIRE_ALL=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"

# The checked builds, with clang: the unit, line, stress, interop and tool
# (cli) suites under AddressSanitizer + UndefinedBehaviorSanitizer with a short
# run of every fuzz target, and the threaded suites (unit, line, stress) under
# ThreadSanitizer; any report fails its test. They add about five minutes;
# QUORVEL_CHECKED=0 leaves them out, and they are skipped when ctest arguments
# are given.
checked=0
if [ $# -eq 0 ] && [ "${QUORVEL_CHECKED:-1}" != 0 ]; then
    ./scripts/checked-build.sh asan
    ./scripts/checked-build.sh tsan
    # Shorter stress runs here: the default builds run them in full below.
    export QUORVEL_LIFECYCLE_CYCLES=300 QUORVEL_SOAK_TRANSACTIONS=400 QUORVEL_STORM_PIECES=300
    options=(-E HeadersCompileAlone --output-on-failure --timeout 300 --parallel "$(nproc)")
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build/asan -L 'unit|line|stress|interop|cli|fuzz' "${options[@]}" || checked=1
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir build/tsan -L 'unit|line|stress' "${options[@]}" || checked=1
    unset QUORVEL_LIFECYCLE_CYCLES QUORVEL_SOAK_TRANSACTIONS QUORVEL_STORM_PIECES
fi

# --output-on-failure shows a failing test's output; ctest ends with its summary
# and exits non-zero when anything failed.
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@" || status=$?
# Every source file keeps the committed .clang-format layout.
./scripts/check-format.sh || status=1
if [ "$checked" -ne 0 ]; then
    echo "test.sh: the checked builds (build/asan, build/tsan) failed: see their ctest summaries above" >&2
    exit 1
fi
exit "$status"
