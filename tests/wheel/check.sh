#!/usr/bin/env bash
# The wheel as a user gets it: scripts/wheels.sh builds the wheel for one
# CPython (3.9 unless another is named); it is installed into a fresh virtual
# environment from binaries only, with no compiler within reach, and a
# recording made by its own kalvix-sim replays through it (replay.py). With
# --reference PYTHON, an environment with the project built the usual way
# does the same: both builds must write the same recording and replay the
# same points.
# Usage: tests/wheel/check.sh [--python X.Y] [--reference PYTHON]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=${KALVIX_BUILD:-$ROOT/build}/wheel-check
version=3.9
reference=""
while [ $# -gt 0 ]; do
  case "$1" in
  --python) version=$2; shift 2 ;;
  --reference) reference=$2; shift 2 ;;
  *) echo "usage: tests/wheel/check.sh [--python X.Y] [--reference PYTHON]" >&2; exit 2 ;;
  esac
done
fail() {
  echo "tests/wheel/check.sh: $*" >&2
  exit 1
}

rm -rf "$WORK"
mkdir -p "$WORK"
built=$("$ROOT/scripts/wheels.sh" --python "$version" --out "$WORK/dist")
read -r wheel tag seconds <<<"$built"
echo "wheel: $(basename "$wheel"), $tag, built in $seconds"

root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
python=$(ls -d "$root"/versions/"$version".*/bin/python3 2>/dev/null | grep -E "/$version\.[0-9]+/bin/" | sort -V | tail -n 1 || true)
[ -n "$python" ] || python=$(command -v "python$version") || fail "no CPython $version"
venv=$WORK/venv
"$python" -m venv "$venv"

# Only the environment's own programs on PATH and no compiler named by the
# usual variables: an install that fell back to building from source fails.
user() {
  env -u CC -u CXX -u CMAKE_GENERATOR PATH="$venv/bin" "$@"
}
for tool in cc c++ gcc g++ clang clang++ zig; do
  if user /bin/sh -c "command -v $tool" >/dev/null; then
    fail "$tool is reachable from the test's PATH"
  fi
done
user "$venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary :all: "$wheel"

mine=$(user "$venv/bin/python" "$ROOT/tests/wheel/replay.py" "$WORK/replay-wheel")
echo "replayed through the wheel: $mine"
if [ -n "$reference" ]; then
  theirs=$("$reference" "$ROOT/tests/wheel/replay.py" "$WORK/replay-reference")
  [ "$mine" = "$theirs" ] || fail "the usual build gives $theirs"
  echo "the same as through the usual build"
fi
