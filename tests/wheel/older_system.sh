#!/usr/bin/env bash
# On demand, not part of the test command (it fetches about 100 MB): a cp39
# wheel on an older system than this one. Debian 11 (glibc 2.31, CPython 3.9,
# no compiler) is set up with debootstrap in a folder, kept for the next run;
# the wheel and its dependencies are installed there from binaries alone,
# offline, and replay.py replays a recording of the wheel's own kalvix-sim
# through it. Needs root (chroot).
# Usage: tests/wheel/older_system.sh WHEEL    (e.g. from scripts/wheels.sh --python 3.9)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SYSTEM=${KALVIX_BUILD:-$ROOT/build}/debian11
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: tests/wheel/older_system.sh WHEEL" >&2; exit 2; }
wheel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
case "$(basename "$wheel")" in
*-cp39-cp39-*.whl) ;;
*) echo "tests/wheel/older_system.sh: Debian 11 has CPython 3.9: give a cp39 wheel" >&2; exit 2 ;;
esac

cleanup() {
  umount "$SYSTEM/proc" 2>/dev/null || true
  umount "$SYSTEM/dev" 2>/dev/null || true
}
# A run that was killed may have left the mounts; the host's /dev must never
# be under a folder about to be removed.
cleanup
if grep -q " $SYSTEM/" /proc/mounts; then
  echo "tests/wheel/older_system.sh: something is still mounted under $SYSTEM" >&2
  exit 1
fi
trap cleanup EXIT

if [ ! -x "$SYSTEM/usr/bin/python3" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  rm -rf --one-file-system "$SYSTEM"
  debootstrap --variant=minbase --include=python3,python3-venv,ca-certificates bullseye "$SYSTEM" \
    http://deb.debian.org/debian >"$SYSTEM.log" 2>&1 || { tail -n 20 "$SYSTEM.log" >&2; exit 1; }
fi
for tool in cc gcc g++ c++ clang; do
  [ ! -e "$SYSTEM/usr/bin/$tool" ] || { echo "tests/wheel/older_system.sh: $tool is in $SYSTEM" >&2; exit 1; }
done

mount -t proc proc "$SYSTEM/proc"
mount --bind /dev "$SYSTEM/dev"
rm -rf "$SYSTEM/check"
mkdir -p "$SYSTEM/check/wheels"
cp "$wheel" "$SYSTEM/check/wheels/"
cp "$ROOT/tests/wheel/replay.py" "$SYSTEM/check/"
# What the wheel depends on, fetched here as binaries for that system: it
# installs there offline.
platforms=()
for minor in $(seq 31 -1 5); do
  platforms+=(--platform "manylinux_2_${minor}_x86_64")
done
python3 -m pip download -q --disable-pip-version-check --dest "$SYSTEM/check/wheels" --only-binary :all: \
  --implementation cp --python-version 3.9 --abi cp39 --abi abi3 --abi none "${platforms[@]}" --platform any \
  "$wheel"
echo "$(chroot "$SYSTEM" ldd --version | head -n 1), $(chroot "$SYSTEM" python3 --version)"
chroot "$SYSTEM" /bin/sh -c "cd /check && python3 -m venv venv \
  && venv/bin/python -m pip install -q --disable-pip-version-check --no-index --find-links wheels \
     --only-binary :all: wheels/$(basename "$wheel") \
  && venv/bin/python replay.py /check/replay"
