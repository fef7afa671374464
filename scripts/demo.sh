#!/usr/bin/env bash
# The main job, from a fresh machine: set-up, a recording made by the
# simulator, its facts and a bird's-eye picture from the kalvix command line,
# and its frames read in Python through the kalvix package.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
venv=$("$ROOT/scripts/setup.sh" --one | tail -n 1)
OUT=${KALVIX_OUT:-$ROOT/out}
mkdir -p "$OUT"
"$venv/bin/kalvix-sim" record --output "$OUT/demo.pcap" --frames 50 --points 65536 --rate 10 --model KL64 >/dev/null
echo "== kalvix info $OUT/demo.pcap"
"$venv/bin/kalvix" info "$OUT/demo.pcap"
"$venv/bin/kalvix" bev "$OUT/demo.pcap" "$OUT/demo.png" --frame 0
echo "== kalvix bev: bird's-eye picture of frame 0 in $OUT/demo.png"
echo "== frames in Python (examples/frames.py)"
"$venv/bin/python" "$ROOT/examples/frames.py" "$OUT/demo.pcap" "$@"
