#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one.
#   scripts/fuzz.sh                 run every target for 600 s
#   scripts/fuzz.sh --seconds N     run every target for N seconds
#   scripts/fuzz.sh --smoke         replay the committed corpora, then a short run of each (CI)
#   scripts/fuzz.sh TARGET ...      only these targets
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) seconds=${PCX_FUZZ_SMOKE_SECONDS:-15}; shift ;;
    --seconds) seconds=$2; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${PCX_JOBS:-$(nproc 2>/dev/null || echo 2)}"
if [ ${#targets[@]} -eq 0 ]; then
  for f in Fuzzers/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
work=build/fuzz/work
# Targets that link the tests' host library are built beside it, in bin/testing/.
fuzzer() {
  if [ -x "build/fuzz/bin/testing/$1" ]; then echo "build/fuzz/bin/testing/$1"; else echo "build/fuzz/bin/$1"; fi
}
for t in "${targets[@]}"; do
  bin=$(fuzzer "$t")
  [ -x "$bin" ] || { echo "fuzz: no target $t was built" >&2; exit 1; }
  seeds=Fuzzers/corpus/$t
  found=$work/$t
  mkdir -p "$seeds" "$found" "$work/artifacts"
  echo "== $t: replaying $(ls "$seeds" | wc -l) corpus files"
  if [ -n "$(ls -A "$seeds")" ]; then
    "$bin" -runs=0 "$seeds" 2>&1 | tail -n 2
  fi
  if [ "$t" = fuzz_read ]; then
    echo "== $t: replaying the crashers"
    "$bin" -runs=0 Tests/fixtures/crashers 2>&1 | tail -n 1
  fi
  echo "== $t: fuzzing for ${seconds}s"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$t-" "$found" "$seeds" 2>&1 | grep -E "^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|==)" || true
  # A crash leaves an artifact and a nonzero status above; say so plainly.
  if ls "$work/artifacts/$t-"* >/dev/null 2>&1; then
    echo "fuzz: $t found a failure: $(ls "$work/artifacts/$t-"*)" >&2
    exit 1
  fi
done
echo "== fuzzing finished without failures"
