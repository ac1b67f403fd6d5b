#!/usr/bin/env bash
# Runs the libFuzzer harnesses of fuzz/ (built by `make fuzz-build`).
#   tools/fuzz.sh replay           every input of fuzz/corpus/<harness>/ once
#   tools/fuzz.sh run SECONDS      each harness for SECONDS, all harnesses at once
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_WORKERS
# (processes per harness, default 1), FUZZ_HARNESSES (default: all).
# New inputs go to $FUZZ_BUILD/corpus/<harness>/, crashes to
# $FUZZ_BUILD/artifacts/<harness>/, logs to $FUZZ_BUILD/logs/<harness>.log;
# copy a crash into fuzz/corpus/<harness>/regression-<name> once it is fixed.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD:-build-fuzz}
workers=${FUZZ_WORKERS:-1}
harnesses=${FUZZ_HARNESSES:-"fuzz_binary_header fuzz_text_header fuzz_mesh_file fuzz_mesh_query"}
mode=${1:-}
# A hang is an input that takes over 10 s; 2 GiB of memory is an unbounded allocation.
common=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for h in $harnesses; do
  if [ ! -x "$build/$h" ]; then echo "fuzz: $build/$h is missing; run make fuzz-build" >&2; exit 2; fi
done

passed=0
failed=0
case "$mode" in
  replay)
    for h in $harnesses; do
      if "$build/$h" "${common[@]}" -runs=0 "fuzz/corpus/$h" >"$build/replay-$h.log" 2>&1; then
        echo "fuzz: replayed $(ls "fuzz/corpus/$h" | wc -l) inputs of $h: ok"
        passed=$((passed + 1))
      else
        echo "fuzz: replaying the corpus of $h failed:" >&2
        tail -n 40 "$build/replay-$h.log" >&2
        failed=$((failed + 1))
      fi
    done
    ;;
  run)
    seconds=${2:?usage: tools/fuzz.sh run SECONDS}
    mkdir -p "$build/logs"
    pids=()
    for h in $harnesses; do
      mkdir -p "$build/corpus/$h" "$build/artifacts/$h"
      extra=()
      if [ "$workers" -gt 1 ]; then extra=(-fork="$workers"); fi
      "$build/$h" "${common[@]}" "${extra[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$h/" "$build/corpus/$h" "fuzz/corpus/$h" \
        >"$build/logs/$h.log" 2>&1 &
      pids+=($!)
    done
    set -- $harnesses
    for pid in "${pids[@]}"; do
      h=$1
      shift
      if wait "$pid"; then
        execs=$(grep -aoE '^#[0-9]+' "$build/logs/$h.log" | tail -n 1 | tr -d '#')
        echo "fuzz: $h ran ${seconds}s, ${execs:-?} executions, no crash"
        passed=$((passed + 1))
      else
        echo "fuzz: $h failed; artifacts in $build/artifacts/$h/:" >&2
        ls "$build/artifacts/$h" >&2
        grep -aE 'ERROR|SUMMARY|fuzz check failed|runtime error' "$build/logs/$h.log" | head -n 20 >&2
        failed=$((failed + 1))
      fi
    done
    ;;
  *)
    echo "usage: tools/fuzz.sh replay | run SECONDS" >&2
    exit 2
    ;;
esac
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
