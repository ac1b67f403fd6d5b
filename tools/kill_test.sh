#!/usr/bin/env bash
# Long run of the crash-safety test: a child writing a set of 31 files is killed
# with SIGKILL at a random moment, RUNS times, and every record the files count
# is read back exactly (see src/api/tests/test_crash_safe_writing.cpp).
#
#   tools/kill_test.sh [RUNS] [BUILD_DIR] [SEED]     defaults: 10000, build, random
set -euo pipefail
runs=${1:-10000}
build=${2:-build}
cd "$(dirname "$0")/.."
if [[ ! -x "$build/nexolt_tests" ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
    cmake --build "$build" -j "$(nproc)" --target nexolt_tests
fi
export NEXOLT_KILL_RUNS=$runs
[[ $# -ge 3 ]] && export NEXOLT_KILL_SEED=$3
start=$(date +%s)
"$build/nexolt_tests" --gtest_filter='CrashSafeWriting.WriterKilledAtRandomMomentsLosesNoCompleteRecord'
echo "kill test: $runs runs in $(( $(date +%s) - start )) s"
