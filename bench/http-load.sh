#!/usr/bin/env bash
# Starts the built service on a fresh data directory (optionally with N nodes),
# measures idle resident memory, logs in, and loads an endpoint with wrk.
# Usage: bench/http-load.sh [nodes] [path] [connections] [seconds]
# Traffic goes to 127.0.0.1 only.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The static executable is the shipped form; the test build is the fallback.
bin=${VOSTREL_BIN:-$here/build-static/vostrel}
[ -x "$bin" ] || bin=$here/build/vostrel
nodes=${1:-0}
path=${2:-/api/system/status}
conns=${3:-50}
secs=${4:-10}
data=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$data"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
if [ "$nodes" -gt 0 ]; then python3 "$here/bench/gen_nodes.py" "$nodes" "$data/nodes.json"; fi
VOSTREL_DATA=$data VOSTREL_LISTEN=127.0.0.1:$port VOSTREL_INITIAL_PASSWORD=bench-password \
  "$bin" 2>"$data/stderr" &
pid=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
sleep 1
echo "idle RSS with $nodes nodes: $(awk '/VmRSS/{print $2, $3}' /proc/$pid/status)"
hdr=$(mktemp)
curl -s -D "$hdr" -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-password"}' "http://127.0.0.1:$port/api/login"
cookie=$(grep -i '^set-cookie' "$hdr" | sed -E 's/^[^:]+: *([^;]+);.*/\1/' | tr -d '\r')
rm -f "$hdr"
wrk -t2 -c"$conns" -d"${secs}s" -H "Cookie: $cookie" "http://127.0.0.1:$port$path"
echo "RSS after the run: $(awk '/VmRSS/{print $2, $3}' /proc/$pid/status) (peak $(awk '/VmHWM/{print $2, $3}' /proc/$pid/status))"
