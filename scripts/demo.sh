#!/usr/bin/env bash
# The main job, from a fresh machine: set-up, a recording made by the
# simulator, its facts and a bird's-eye picture from the kalvix command line,
# and its frames read in Python through the kalvix package. A second run
# reuses the environment and the module's build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
venv=$("$ROOT/scripts/setup.sh" --demo)
OUT=${KALVIX_OUT:-$ROOT/out}
mkdir -p "$OUT"
stage "record 50 frames with kalvix-sim" \
  "$venv/bin/kalvix-sim" record --output "$OUT/demo.pcap" --frames 50 --points 65536 --rate 10 --model KL64
echo "== kalvix info $OUT/demo.pcap"
"$venv/bin/kalvix" info "$OUT/demo.pcap"
stage "kalvix bev: frame 0" "$venv/bin/kalvix" bev "$OUT/demo.pcap" "$OUT/demo.png" --frame 0 --overwrite
echo "== kalvix bev: bird's-eye picture of frame 0 in $OUT/demo.png"
echo "== frames in Python (examples/frames.py)"
"$venv/bin/python" "$ROOT/examples/frames.py" "$OUT/demo.pcap" "$@"
cat <<EOF
== kalvix is installed in $venv ($venv/bin/kalvix, and the package for $venv/bin/python). Try next:
   $venv/bin/kalvix save $OUT/demo.pcap $OUT/frames --format npy --frames 0:10
   $venv/bin/kalvix slice $OUT/demo.pcap $OUT/short.pcap --time 1s:2s
   $venv/bin/kalvix-sim stream --sensor-ip 127.1.1.1 --host-ip 127.0.0.1 --seconds 30 &
   $venv/bin/python -c 'import kalvix; print(next(iter(kalvix.open_live("127.1.1.1", host="127.0.0.1"))))'
   (docs/python.md tells the rest; LAS, PLY and Parquet need: $venv/bin/pip install '$ROOT[all]')
EOF
