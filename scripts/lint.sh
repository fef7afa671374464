#!/usr/bin/env bash
# The style checks of the test command, also to run alone: every C++ file
# formatted by .clang-format, every translation unit (library, module,
# tests, tools, benchmarks) clean under .clang-tidy, and the Python clean
# under ruff. A second run checks again only the units whose files changed.
# Usage: scripts/lint.sh [--all]    (--all: every unit again)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${KALVIX_JOBS:-$(nproc)}
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
BUILD=$KALVIX_BUILD

# Any environment with the build requirements gives the module's headers; the
# test command hands over its own.
venv=${KALVIX_LINT_VENV:-$("$ROOT/scripts/setup.sh" --one --build-env)}

# Configured only, never built: the compile commands of every target.
configure() {
  cmake -S "$ROOT" -B "$BUILD/lint" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKALVIX_BUILD_TESTS=ON -DKALVIX_BUILD_BENCH=ON -DKALVIX_BUILD_TOOLS=ON -DKALVIX_BUILD_MODULE=ON -DKALVIX_BUILD_FUZZERS=ON \
    -DPython_EXECUTABLE="$venv/bin/python" -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)"
}
stage "lint: configure" configure
stage --show '^(format|tidy):' "lint: clang-format, clang-tidy" \
  "$venv/bin/python" "$ROOT/scripts/lint.py" --build "$BUILD/lint" --jobs "$JOBS" "$@"

# Python: ruff, by the configuration in pyproject.toml, at the version of the
# "lint" dependency group where the environment lacks it.
ruff_check() {
  if ! "$venv/bin/python" -m ruff --version >/dev/null 2>&1; then
    "$venv/bin/python" -m pip install --disable-pip-version-check --group "$ROOT/pyproject.toml:lint"
  fi
  (cd "$ROOT" && "$venv/bin/python" -m ruff check python tests/python bench examples)
}
stage --show '^All checks passed|^Found [0-9]+ error' "lint: ruff" ruff_check
