#!/bin/sh
# A short run of the GGUF header fuzzer from a fresh corpus of the test
# writer's presets. Usage: run_fuzz.sh <seed maker> <fuzzer> <work folder> <seconds>
# SORVANEL_FUZZ_SECONDS overrides the length of the run. A finding is saved in
# <work folder>/findings and makes the run fail.
set -eu
seeds="$1"
fuzzer="$2"
work="$3"
seconds="${SORVANEL_FUZZ_SECONDS:-$4}"

rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
"$seeds" "$work/corpus"
cd "$work/findings"
exec "$fuzzer" -max_total_time="$seconds" -max_len=131072 -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 "$work/corpus"
