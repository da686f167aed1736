#!/usr/bin/env bash
# Installs the pages' toolchain from ui/package-lock.json; a no-op when it is in place.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ui="$(cd "$here/../../ui" && pwd)"
bash "$here/10-node.sh"
# A node of our own, when the system's is too old, comes first.
[ -x "$ui/../third_party/node/bin/node" ] && export PATH="$ui/../third_party/node/bin:$PATH"
stamp="$ui/node_modules/.narv-lock.sha256"
want="$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
cd "$ui"
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
