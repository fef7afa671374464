#!/usr/bin/env bash
# Installs what building and testing kalvix needs on a fresh Debian machine:
# system packages with apt-get, and one virtual environment per interpreter
# with the module installed by `pip install .`.
# Usage: scripts/setup.sh [--one] [--build-env] [--demo]
#   (CPython 3.9 and the newest CPython; --one: 3.9 only; --build-env: the
#   environments with the build requirements only, no module installed;
#   --demo: 3.9 only, with what the main job uses and nothing of the tests)
# Sets nothing globally; prints the virtual environments it made.
#
# A second run reuses everything: an environment is made once; the module is
# built in a folder of its own under build/ with the environment as its
# build environment (so CMake does not configure again and only changed
# sources compile), and is not installed again while none of its inputs
# changed since the last install.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VENVS=${KALVIX_VENVS:-$ROOT/.venvs}
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
BUILD=$KALVIX_BUILD

one=0
build_env=0
demo=0
for arg in "$@"; do
  case $arg in
    --one) one=1 ;;
    --build-env) build_env=1 ;;
    --demo) demo=1 one=1 ;;
    *) echo "usage: scripts/setup.sh [--one] [--build-env] [--demo]" >&2; exit 2 ;;
  esac
done

need_packages=()
# What a build needs; then what the tests need: libusb-1.0-0, loaded by
# open3d, the tests' reader of PCD files; iproute2 and util-linux, the
# private loopback network of the Ray tests; clang-14 and libclang-rt-14-dev,
# the fuzz targets (libFuzzer and the sanitizer runtimes); tshark (with
# mergecap), the independent reader of captures; chromium and chromium-driver,
# the headless browser the viewer's page is tested in.
packages=(g++ cmake ninja-build ccache)
[ $demo = 1 ] || packages+=(libgtest-dev libgmock-dev tcpdump tshark valgrind clang-format clang-tidy libusb-1.0-0
  iproute2 util-linux clang-14 libclang-rt-14-dev chromium chromium-driver)
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_packages+=("$pkg")
done
# Another apt-get or an unattended upgrade may hold the package manager's
# lock: wait for it (up to 15 minutes) rather than fail.
apt_get() {
  local waited=0 log
  log=$(mktemp)
  until apt-get -o DPkg::Lock::Timeout=60 "$@" >"$log" 2>&1; do
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|is another process using it' "$log" ||
      [ $waited -ge 900 ]; then
      cat "$log"
      rm -f "$log"
      return 1
    fi
    echo "waiting for the package manager's lock, held by another process ($waited s so far)"
    sleep 10
    waited=$((waited + 10))
  done
  cat "$log"
  rm -f "$log"
}
apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "$@"
}
if [ ${#need_packages[@]} -gt 0 ]; then
  stage "apt-get install ${need_packages[*]}" apt_install "${need_packages[@]}"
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
      "$p" -c 'import sys; sys.exit(sys.version_info < (3, 9))' && echo "$p"; done | sed -n 1p)
  fi
  [ -n "$oldest" ] || oldest=$(command -v python3)
  [ -n "$newest" ] || newest=$oldest
  echo "$oldest"
  [ "$("$newest" -c 'import sys; print(sys.version_info[:2])')" = "$("$oldest" -c 'import sys; print(sys.version_info[:2])')" ] || echo "$newest"
}

# The content hash of what `pip install .` reads: every file of the tree but
# those no build reads, and the tools that build it.
module_inputs() {
  (
    cd "$ROOT"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git ls-files -co --exclude-standard
    else
      find . -type f -not -path './.git/*' -not -path './.venv*' -not -path './build*' -not -path './out/*' | sed 's|^\./||'
    fi | grep -vE '^(tests|docs|bench|examples|\.ci)/|^scripts/[^/]*$' | LC_ALL=C sort | while IFS= read -r f; do
      if [ -f "$f" ]; then sha256sum "$f"; fi
    done
    sha256sum scripts/setup.sh
    cmake --version | sed -n 1p
    c++ --version | sed -n 1p
  ) | sha256sum | cut -d ' ' -f 1
}

new_env() {  # interpreter, venv
  "$1" -m venv "$2"
  "$2/bin/python" -m pip install --upgrade pip
}

# What [build-system] requires, installed into the environment itself: it is
# the build environment of every later install.
build_requirements() {  # venv
  local requires
  requires=$("$1/bin/python" "$ROOT/scripts/build_requires.py")
  mapfile -t requires <<<"$requires"
  "$1/bin/python" -m pip install "${requires[@]}"
}

install_module() {  # venv, build folder, extras
  "$1/bin/python" -m pip install -v --no-build-isolation -Cbuild-dir="$2" \
    -Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache "$ROOT[$3]"
}

mkdir -p "$VENVS"
selected=$(interpreters)
newest_python=$(echo "$selected" | tail -n 1)
[ $one = 0 ] || selected=$(echo "$selected" | sed -n 1p)
inputs=""
for python in $selected; do
  # The Ray tests run on the newest CPython: only its environment gets the extra.
  extras=test
  [ "$python" = "$newest_python" ] && extras=test,ray
  [ $demo = 0 ] || extras=bev
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv="$VENVS/py$version"
  if [ ! -x "$venv/bin/python" ]; then
    stage "environment for Python $version" new_env "$python" "$venv"
  fi
  requires_key=$(sha256sum "$ROOT/pyproject.toml" | cut -d ' ' -f 1)
  if [ "$(cat "$venv/.kalvix-build-requires" 2>/dev/null)" != "$requires_key" ]; then
    stage "build requirements for Python $version" build_requirements "$venv"
    echo "$requires_key" >"$venv/.kalvix-build-requires"
  fi
  if [ $build_env = 0 ]; then
    [ -n "$inputs" ] || inputs=$(module_inputs)
    key="$inputs $extras $("$venv/bin/python" -c 'import sys; print(" ".join(sys.version.split()))')"
    # The tests' environment has every extra the main job uses.
    [ $demo = 0 ] || [ "$(cat "$venv/.kalvix-installed" 2>/dev/null)" != "${key/ bev / test }" ] ||
      key=${key/ bev / test }
    if [ "$(cat "$venv/.kalvix-installed" 2>/dev/null)" = "$key" ] &&
      "$venv/bin/python" -c 'import _kalvix' 2>/dev/null && [ -x "$venv/bin/kalvix-sim" ]; then
      skip "module for Python $version" "up to date"
    else
      rm -f "$venv/.kalvix-installed"
      stage --show "$COMPILER_WARNINGS" "pip install .[$extras] for Python $version" install_module "$venv" \
        "$BUILD/module/py$version" "$extras"
      echo "$key" >"$venv/.kalvix-installed"
    fi
  fi
  echo "$venv"
done
