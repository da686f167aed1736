#!/usr/bin/env bash
# Runs a command under a private X server (it picks its own display, so tests can run side by
# side), a private session bus and a private home, with a time limit.
set -euo pipefail
tmp="$(mktemp -d /tmp/narv-window.XXXXXX)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
export NARV_SCRATCH="$tmp"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/home/.config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# The bus daemon and the accessibility bus print harmless complaints; keep them out of the way.
timeout 180 dbus-run-session -- "$@" 2> >(grep -v -e 'Failed to set fd limit' -e 'a11y' -e 'SpiRegistry' >&2)
