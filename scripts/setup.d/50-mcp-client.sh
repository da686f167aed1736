#!/usr/bin/env bash
# The MCP client library the end-to-end test drives file-narv mcp with (test-only, from npm).
# A no-op when its packages match the lock file already.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
CLIENT="$ROOT/tests/mcp-client"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Installing Node.js and npm for the MCP client test"
  if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nodejs npm
fi

# npm keeps its own copy of the lock file in node_modules: newer than ours means installed.
if [ ! -d "$CLIENT/node_modules/@modelcontextprotocol/sdk" ] ||
   [ "$CLIENT/package-lock.json" -nt "$CLIENT/node_modules/.package-lock.json" ]; then
  (cd "$CLIENT" && npm ci --no-audit --no-fund --loglevel=error)
fi
