#!/usr/bin/env bash
# A real-window test: WebKitWebDriver launches the harness and a driver script checks it.
# Usage: run-window-test.sh <harness> <artefact folder> [driver script, default drive.py]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$2"
exec bash "$here/with-display.sh" sh -c 'exec /usr/bin/python3 "$0" "$1" "$2" "$NARV_SCRATCH"' \
  "$here/${3:-drive.py}" "$1" "$2"
