#!/usr/bin/env bash
# How much the embedded console adds to the static executable: builds the
# static form with and without the console and compares the two (also
# stripped), beside the gzip size of web/dist.
# Usage: bench/console-size.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/build build-static -DVOSTREL_STATIC=ON -DVOSTREL_TESTS=OFF -DVOSTREL_BENCH=OFF >/dev/null
VOSTREL_SKIP_WEB=1 bash scripts/build build-static-noconsole -DVOSTREL_STATIC=ON -DVOSTREL_TESTS=OFF \
  -DVOSTREL_BENCH=OFF -DVOSTREL_CONSOLE=OFF >/dev/null
gz=0
while IFS= read -r -d '' f; do gz=$((gz + $(gzip -9 -n -c "$f" | wc -c))); done < <(find web/dist -type f -print0)
with=$(stat -c %s build-static/vostrel)
without=$(stat -c %s build-static-noconsole/vostrel)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
strip -o "$tmp/with" build-static/vostrel
strip -o "$tmp/without" build-static-noconsole/vostrel
swith=$(stat -c %s "$tmp/with")
swithout=$(stat -c %s "$tmp/without")
echo "web/dist gzip: $gz bytes"
echo "static executable: $without bytes without the console, $with with it (+$((with - without)))"
echo "stripped:          $swithout bytes without the console, $swith with it (+$((swith - swithout)))"
