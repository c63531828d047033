#!/bin/sh
# Builds every libFuzzer target and runs each for SECONDS (default 120), one
# after another, on its corpus in build-fuzz/corpus (seeded from seeds/).
#   tests/fuzz/run-all.sh [SECONDS]
# FUZZ_TARGETS="a b" limits the run to those targets. A finding stops the run
# and leaves its input as build-fuzz/<target>-crash-*.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/build.sh" "${FUZZ_OUT:-$here/../../build-fuzz}" run "${1:-120}"
