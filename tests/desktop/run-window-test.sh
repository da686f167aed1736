#!/usr/bin/env bash
# The real-window test: WebKitWebDriver launches the harness and drive.py checks the bridge.
# Usage: run-window-test.sh <harness> <artefact folder>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$2"
exec bash "$here/with-display.sh" sh -c 'exec /usr/bin/python3 "$0" "$1" "$2" "$NARV_SCRATCH"' \
  "$here/drive.py" "$1" "$2"
