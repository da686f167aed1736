#!/usr/bin/env bash
# One instance per session: a second launch hands its arguments and working folder to the first
# and exits with the first one's answer. Run under with-display.sh. Usage: single-instance.sh <harness>
set -euo pipefail
harness="$(realpath "$1")"
log="$NARV_SCRATCH/remote.log"
export NARV_HARNESS_LOG="$log"
"$harness" &
first=$!
trap 'kill $first 2>/dev/null || true' EXIT
gdbus wait --session --timeout "$NARV_WAIT_LIMIT" com.quintaro.filenarv.harness
mkdir -p "$NARV_SCRATCH/other folder"
cd "$NARV_SCRATCH/other folder"
set +e
"$harness" open "file with space.txt" --flag=1 --quit
status=$?
set -e
[ "$status" -eq 7 ] || { echo "second launch exited with $status, not the first one's 7"; exit 1; }
want="$NARV_SCRATCH/other folder|open|file with space.txt|--flag=1|--quit"
got="$(tail -n1 "$log")"
[ "$got" = "$want" ] || { echo "the first instance got: $got"; echo "wanted: $want"; exit 1; }
wait "$first" || { echo "the first instance did not end cleanly"; exit 1; }
trap - EXIT
echo "single instance: ok"
