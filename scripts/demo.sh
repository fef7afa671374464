#!/usr/bin/env bash
# The main job, from a fresh machine: set-up, a recording made by the
# simulator, its facts and a bird's-eye picture from the kalvix command line,
# and its frames read in Python through the kalvix package. A second run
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
echo "== kalvix info $OUT/demo.pcap"
"$venv/bin/kalvix" info "$OUT/demo.pcap"
stage "kalvix bev: frame 0" "$venv/bin/kalvix" bev "$OUT/demo.pcap" "$OUT/demo.png" --frame 0
echo "== kalvix bev: bird's-eye picture of frame 0 in $OUT/demo.png"
echo "== frames in Python (examples/frames.py)"
"$venv/bin/python" "$ROOT/examples/frames.py" "$OUT/demo.pcap" "$@"
