#!/usr/bin/env bash
# The whole test suite, from a fresh machine: set-up, the native suites
# (plain, ThreadSanitizer, AddressSanitizer), the Python suite on CPython 3.9
# and the newest CPython, and the memory checks of the frame objects.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KALVIX_BUILD:-$ROOT/build}
JOBS=$(nproc)

mapfile -t VENVS < <("$ROOT/scripts/setup.sh")

native() {  # name, extra cmake arguments...
  local dir="$BUILD/$1"; shift
  echo "== native tests: $(basename "$dir")"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVIX_BUILD_MODULE=OFF \
    -DKALVIX_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" >/dev/null
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 300
}
native native
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" native tsan -DKALVIX_SANITIZE=thread
ASAN_OPTIONS="detect_leaks=1" native asan -DKALVIX_SANITIZE=address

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
  echo "== Python tests on $("$venv/bin/python" --version)"
  other=""
  [ $first = 1 ] && other=$(other_python)
  KALVIX_OTHER_PYTHON=$other "$venv/bin/python" -m pytest -q -p no:cacheprovider "$ROOT/tests/python"
  first=0
done

# Types: the kalvix package under mypy --strict, and the stubs of _kalvix
# and of the package's extension against the built modules.
for venv in "${VENVS[@]}"; do
  version=$("$venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  echo "== types on Python $version"
  (cd "$ROOT" && "$venv/bin/python" -m mypy --cache-dir "$BUILD/mypy-$version")
  "$venv/bin/python" -m mypy.stubtest --allowlist "$ROOT/tests/stubtest-allowlist.txt" _kalvix kalvix._native
done

# Frame objects under valgrind: element reads through numpy views after
# release, and releasing then dropping clouds, must touch no freed memory.
venv=${VENVS[0]}
python=$("$venv/bin/python" -c 'import os, sys; print(os.path.realpath(sys.executable))')
platlib=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
recording="$BUILD/lifetime.pcap"
"$venv/bin/kalvix-sim" record --output "$recording" --frames 6 --points 3000 >/dev/null
echo "== valgrind: frame object lifetimes"
PYTHONMALLOC=malloc valgrind --quiet --fair-sched=yes --error-exitcode=99 --errors-for-leak-kinds=none \
  --suppressions="$ROOT/tests/valgrind-python.supp" "$python" -c \
  "import sys; sys.path[:0] = ['$platlib', '$ROOT/tests/python']; import lifetime_check; lifetime_check.main('$recording')"
