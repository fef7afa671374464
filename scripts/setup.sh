#!/usr/bin/env bash
# Installs what building and testing kalvix needs on a fresh Debian machine:
# system packages with apt-get, and one virtual environment per interpreter
# with the module installed by `pip install .`.
# Usage: scripts/setup.sh [--one]    (CPython 3.9 and the newest CPython; --one: 3.9 only)
# Sets nothing globally; prints the virtual environments it made.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VENVS=${KALVIX_VENVS:-$ROOT/.venvs}

need_packages=()
# libusb-1.0-0: loaded by open3d, the tests' reader of PCD files. iproute2 and
# util-linux: the private loopback network of the Ray tests.
for pkg in g++ cmake ninja-build libgtest-dev libgmock-dev tcpdump tshark valgrind libusb-1.0-0 iproute2 util-linux; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_packages+=("$pkg")
done
if [ ${#need_packages[@]} -gt 0 ]; then
  echo "== apt-get install ${need_packages[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need_packages[@]}" >/dev/null
fi

# The interpreters: 3.9 first, then the newest CPython on the machine.
interpreters() {
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  local oldest newest
  oldest=$(ls -d "$root"/versions/3.9.*/bin/python3.9 2>/dev/null | sort -V | tail -n 1 || true)
  newest=$(ls -d "$root"/versions/3.*/bin/python3 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -z "$oldest" ]; then
    # No 3.9 here: the oldest CPython 3 from 3.9 on stands in for it.
    oldest=$(ls -d "$root"/versions/3.*/bin/python3 2>/dev/null | sort -V | while read -r p; do
      "$p" -c 'import sys; sys.exit(sys.version_info < (3, 9))' && echo "$p"; done | head -n 1)
  fi
  [ -n "$oldest" ] || oldest=$(command -v python3)
  [ -n "$newest" ] || newest=$oldest
  echo "$oldest"
  [ "$("$newest" -c 'import sys; print(sys.version_info[:2])')" = "$("$oldest" -c 'import sys; print(sys.version_info[:2])')" ] || echo "$newest"
}

mkdir -p "$VENVS"
selected=$(interpreters)
newest_python=$(echo "$selected" | tail -n 1)
[ "${1:-}" = "--one" ] && selected=$(echo "$selected" | head -n 1)
for python in $selected; do
  # The Ray tests run on the newest CPython: only its environment gets the extra.
  extras=test
  [ "$python" = "$newest_python" ] && extras=test,ray
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv="$VENVS/py$version"
  if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
  echo "== pip install .[$extras] for Python $version" >&2
  "$venv/bin/python" -m pip install -q "$ROOT[$extras]"
  echo "$venv"
done
