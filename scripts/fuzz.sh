#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz, Clang with libFuzzer, AddressSanitizer
# and UBSan) with their seed corpora from the simulator, replays every
# checked-in reproducer, then fuzzes all targets at once for SECONDS each
# and prints, per target, the executions, the coverage (cov, ft) and the
# crashes, leaks, time-outs and out-of-memory inputs found.
#
# Usage: scripts/fuzz.sh [--smoke] [--no-build | --build-only] [SECONDS] [TARGET...]
#   SECONDS   how long each target runs (default 600)
#   TARGET    some of: capture_reader udp_extract assembler algo recording
#   --smoke   a fresh corpus for each target instead of the working corpus
#             that long runs grow (the test command's short run)
#   --no-build  use the targets as built
#   --build-only  build them, and nothing else
# Environment:
#   KALVIX_FUZZ_PROCS="algo=2 recording=3"  processes per target (default 1),
#                                           sharing the target's corpus
#   KALVIX_FUZZ_RUNS=N   a target stops after about N executions over its processes
#   KALVIX_JOBS          parallel compile jobs
# Working corpora: build/fuzz-corpus/TARGET; what a run finds (crash-*,
# leak-*, timeout-*, oom-*): build/fuzz-found/TARGET/; libFuzzer's own
# output: build/logs/fuzz-TARGET-N.log (with --smoke: build/fuzz-smoke-*).
# A finding makes the exit status 1.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${KALVIX_JOBS:-$(nproc)}
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
BUILD=$KALVIX_BUILD
DIR=$BUILD/fuzz
ALL_TARGETS=(capture_reader udp_extract assembler algo recording)

smoke=0
build=1
build_only=0
seconds=600
targets=()
for arg in "$@"; do
  case $arg in
    --smoke) smoke=1 ;;
    --no-build) build=0 ;;
    --build-only) build_only=1 ;;
    [0-9]*) seconds=$arg ;;
    capture_reader | udp_extract | assembler | algo | recording) targets+=("$arg") ;;
    *) sed -n '8,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${ALL_TARGETS[@]}")

max_len() {  # target
  case $1 in
    udp_extract) echo 2048 ;;
    algo) echo 4096 ;;
    # A few dozen datagrams make every frame boundary; longer sequences only
    # slow each execution down.
    assembler) echo 16384 ;;
    # Whole captures: the seeds are up to 20 kB; every check reads an input
    # several times, so inputs that grow to 64 kB cost three times as much.
    *) echo 32768 ;;
  esac
}
seeds_of() {  # target
  case $1 in
    capture_reader | recording) echo "$DIR/tests/fuzz/seeds/recordings" ;;
    *) echo "$DIR/tests/fuzz/seeds/$1" ;;
  esac
}
procs_of() {  # target
  local entry
  for entry in ${KALVIX_FUZZ_PROCS:-}; do
    [ "${entry%%=*}" != "$1" ] || { echo "${entry#*=}"; return; }
  done
  echo 1
}

clang_compiler() {
  local c
  for c in clang++-14 clang++; do
    command -v "$c" >/dev/null 2>&1 && { command -v "$c"; return; }
  done
  echo "fuzz.sh: no clang++ (the set-up installs clang-14 and libclang-rt-14-dev)" >&2
  return 1
}

build_targets() {
  local cxx
  cxx=$(clang_compiler)
  # The library at -O1 with line tables, as the sanitized suites build it.
  cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DKALVIX_BUILD_MODULE=OFF -DKALVIX_BUILD_TESTS=OFF -DKALVIX_BUILD_TOOLS=ON -DKALVIX_BUILD_FUZZERS=ON
  cmake --build "$DIR" -j "$JOBS" --target fuzz_seeds "${ALL_TARGETS[@]/#/fuzz_}"
}

# Every checked-in reproducer once, each target's in one run.
reproducers() {
  local t files
  for t in "${ALL_TARGETS[@]}"; do
    files=("$ROOT/tests/fuzz/reproducers/$t"/*)
    [ -e "${files[0]}" ] || continue
    echo "== $t: ${#files[@]} reproducers"
    "$DIR/tests/fuzz/fuzz_$t" -rss_limit_mb=2048 -timeout=25 "${files[@]}"
  done
}

if [ $build = 1 ]; then
  stage --show "$COMPILER_WARNINGS" "fuzz: build the targets and their seeds" build_targets
fi
[ $build_only = 0 ] || exit 0
stage "fuzz: checked-in reproducers" reproducers

# A smoke run keeps to folders and logs of its own, so it may run beside a
# long run.
run=fuzz
[ $smoke = 0 ] || run=fuzz-smoke
corpus_root=$BUILD/$run-corpus
found_root=$BUILD/$run-found
started=$(date +%s)
pids=()
for t in "${targets[@]}"; do
  corpus=$corpus_root/$t
  found=$found_root/$t
  [ $smoke = 0 ] || rm -rf "$corpus"
  mkdir -p "$corpus" "$found"
  rm -f "$KALVIX_LOGS/$run-$t-"*.log
  procs=$(procs_of "$t")
  runs=()
  [ -z "${KALVIX_FUZZ_RUNS:-}" ] || runs=(-runs=$(((KALVIX_FUZZ_RUNS + procs - 1) / procs)))
  for ((i = 0; i < procs; i++)); do
    # -timeout: a single input; -rss_limit_mb: the whole process; leaks are
    # found at the end of each input (ASan's leak check). The seeds and the
    # reproducers are read, the working corpus is where new inputs go.
    "$DIR/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
      -print_final_stats=1 -artifact_prefix="$found/" "${runs[@]}" \
      "$corpus" "$(seeds_of "$t")" "$ROOT/tests/fuzz/reproducers/$t" >"$KALVIX_LOGS/$run-$t-$i.log" 2>&1 &
    pids+=($!)
  done
done
echo "fuzz: ${#targets[@]} targets for ${seconds} s each, logs in $KALVIX_LOGS/$run-*.log" >&2
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done

# libFuzzer's final stats and its last status line, summed or taken at best
# over the processes of each target.
printf '%-15s %12s %9s %6s %7s %8s %8s\n' target executions exec/s cov ft corpus findings >&2
failed=0
for t in "${targets[@]}"; do
  execs=0 rate=0 cov=0 ft=0
  for log in "$KALVIX_LOGS/$run-$t-"*.log; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    execs=$((execs + ${n:-0}))
    # Each process's own rate, over the time it ran (a target may stop at
    # KALVIX_FUZZ_RUNS long before the others).
    r=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    rate=$((rate + ${r:-0}))
    line=$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
    c=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' <<<"$line")
    f=$(sed -n 's/.* ft: \([0-9]*\) .*/\1/p' <<<"$line")
    [ "${c:-0}" -le "$cov" ] || cov=$c
    [ "${f:-0}" -le "$ft" ] || ft=$f
  done
  findings=$(find "$found_root/$t" -newermt "@$started" -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  [ "$findings" = 0 ] || failed=1
  printf '%-15s %12d %9d %6d %7d %8d %8d\n' "$t" "$execs" "$rate" "$cov" "$ft" \
    "$(find "$corpus_root/$t" -type f | wc -l)" "$findings" >&2
done
if [ $failed = 1 ] || [ $status = 1 ]; then
  echo "fuzz: findings in $found_root/ (a fuzzer also ends with status 1 on one); see the logs" >&2
  exit 1
fi
