#!/usr/bin/env bash
# The whole test suite, from a fresh machine: set-up, the style checks, the
# native suites (plain, ThreadSanitizer, AddressSanitizer), a short run of
# the fuzz targets with their reproducers, the Python suite
# on CPython 3.9 and the newest CPython, the 3.9 wheel, and the memory checks
# of the frame objects. One line per stage with its time; each stage's full
# output is in build/logs/. A second run reuses the build folders and the
# environments.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${KALVIX_JOBS:-$(nproc)}
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
BUILD=$KALVIX_BUILD
started=$(_micros)

venvs=$("$ROOT/scripts/setup.sh")
mapfile -t VENVS <<<"$venvs"

KALVIX_LINT_VENV=${VENVS[0]} "$ROOT/scripts/lint.sh"

native_build() {  # folder, extra cmake arguments...
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DKALVIX_BUILD_MODULE=OFF -DKALVIX_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j "$JOBS"
}
# A failed test's output is far up in the log of a parallel run: the failed
# ones run again alone at its end, which also tells whether they fail again.
native_tests() {  # folder
  ctest --test-dir "$1" -j "$JOBS" --output-on-failure --timeout 300 && return
  echo "==== the failed tests again, one at a time"
  ctest --test-dir "$1" --rerun-failed --output-on-failure --timeout 300 || true
  return 1
}
native() {  # name, extra cmake arguments...
  local name=$1
  shift
  stage --show "$COMPILER_WARNINGS" "native $name: build" native_build "$BUILD/$name" "$@"
  stage --show '% tests passed' "native $name: tests" native_tests "$BUILD/$name"
}
# Line tables are all a backtrace needs and compile much faster than full
# debug information; the sanitized builds compile at -O1, enough for them to
# run at speed.
native native -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  native tsan -DKALVIX_SANITIZE=thread -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
ASAN_OPTIONS="detect_leaks=1" \
  native asan -DKALVIX_SANITIZE=address -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"

# The fuzz targets (Clang, libFuzzer, ASan+UBSan): every checked-in
# reproducer as a regression, then a few seconds of each target at once
# from the simulator's seeds. Long runs are scripts/fuzz.sh SECONDS.
stage "fuzz: build the targets and their seeds" "$ROOT/scripts/fuzz.sh" --build-only
stage --show '^(target|capture_reader|udp_extract|assembler|algo|recording) ' \
  "fuzz: reproducers, then 5 s of every target" "$ROOT/scripts/fuzz.sh" --smoke --no-build 5

# Each interpreter's suite. Under the first (3.9), the module is also loaded
# by another CPython and must refuse with the version-mismatch error. That
# CPython is one from 3.10 to 3.12: from 3.13 on the dynamic loader already
# refuses the 3.9 build for a private symbol 3.13 dropped, before the
# module's entry can run.
other_python() {
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  ls -d "$root"/versions/3.1[0-2].*/bin/python3 2>/dev/null | sort -V | tail -n 1
}
first=1
for venv in "${VENVS[@]}"; do
  version=$("$venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  other=""
  [ $first = 1 ] && other=$(other_python)
  # A line per test, so that the stage shows the one under way.
  KALVIX_OTHER_PYTHON=$other stage --show '^SKIPPED|^XPASS|^=+ [0-9]+ (passed|failed)' "Python $version: tests" \
    "$venv/bin/python" -m pytest -v -p no:cacheprovider "$ROOT/tests/python"
  first=0
done

# Types: the kalvix package under mypy --strict; the package as users' code
# sees it (strict, installed, none of the project's configuration, with the
# extras of the environment: 3.9 has no Ray) with the README's example and
# the API's exact types; and the stubs of _kalvix and of the package's
# extension against the built modules.
types() {  # venv, version
  (cd "$ROOT" && "$1/bin/python" -m mypy --cache-dir "$BUILD/mypy-$2")
  local user=$BUILD/mypy-user
  mkdir -p "$user"
  awk '/^```python$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' "$ROOT/README.md" >"$user/readme_example.py"
  (cd "$user" && "$1/bin/python" -m mypy --strict --no-incremental -p kalvix &&
    "$1/bin/python" -m mypy --strict --no-incremental readme_example.py "$ROOT/tests/typing/api_types.py")
  "$1/bin/python" -m mypy.stubtest --allowlist "$ROOT/tests/stubtest-allowlist.txt" _kalvix kalvix._native
}
for venv in "${VENVS[@]}"; do
  version=$("$venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  stage --show '^Success|error:' "Python $version: mypy, stubtest" types "$venv" "$version"
done

# The 3.9 wheel as a user gets it, against the first environment's usual build.
stage --show '^wheel: |^the same' "wheel: built for glibc 2.28, installed from binaries alone, replayed" \
  "$ROOT/tests/wheel/check.sh" --python 3.9 --reference "${VENVS[0]}/bin/python"

# Frame objects under valgrind: element reads through numpy views after
# release, and releasing then dropping clouds, must touch no freed memory.
lifetimes() {  # venv
  local python platlib recording="$BUILD/lifetime.pcap"
  python=$("$1/bin/python" -c 'import os, sys; print(os.path.realpath(sys.executable))')
  platlib=$("$1/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
  "$1/bin/kalvix-sim" record --output "$recording" --frames 6 --points 3000
  PYTHONMALLOC=malloc valgrind --quiet --fair-sched=yes --error-exitcode=99 --errors-for-leak-kinds=none \
    --suppressions="$ROOT/tests/valgrind-python.supp" "$python" -c \
    "import sys; sys.path[:0] = ['$platlib', '$ROOT/tests/python']; import lifetime_check; lifetime_check.main('$recording')"
}
stage "valgrind: frame object lifetimes" lifetimes "${VENVS[0]}"

echo "test.sh: every stage passed in $(_seconds_since "$started") (logs in $KALVIX_LOGS)" >&2
