#!/usr/bin/env bash
# The main job, from a fresh machine: set-up, a recording made by the
# simulator, and its replay through _kalvix into numpy frames. A second run
# reuses the environment and the module's build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
venv=$("$ROOT/scripts/setup.sh" --one)
OUT=${KALVIX_OUT:-$ROOT/out}
mkdir -p "$OUT"
stage "record 50 frames with kalvix-sim" \
  "$venv/bin/kalvix-sim" record --output "$OUT/demo.pcap" --frames 50 --points 65536 --rate 10 --model KL64
"$venv/bin/python" "$ROOT/examples/replay.py" "$OUT/demo.pcap" "$@"
