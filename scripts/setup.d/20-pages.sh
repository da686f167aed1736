#!/usr/bin/env bash
# Installs the pages' toolchain from ui/package-lock.json; a no-op when it is in place.
set -euo pipefail
ui="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../ui" && pwd)"
stamp="$ui/node_modules/.narv-lock.sha256"
want="$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
cd "$ui"
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
