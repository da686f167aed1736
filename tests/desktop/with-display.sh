#!/usr/bin/env bash
# Runs a command under a private X server (it picks its own display, so tests can run side by
# side), a private session bus and a private home, with a time limit: a little less than ctest's
# for the whole test, so that the X server is still taken down after a hang.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# The one wait limit of the window tests, for the commands run here.
NARV_WAIT_LIMIT="$(cd "$here" && python3 -c 'import wait_limit; print(wait_limit.WAIT_LIMIT)')"
export NARV_WAIT_LIMIT
tmp="$(mktemp -d /tmp/narv-window.XXXXXX)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 $((NARV_WAIT_LIMIT * 10))); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "Xvfb did not start within $NARV_WAIT_LIMIT s"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
export NARV_SCRATCH="$tmp"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/home/.config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# A driver's lines reach the test's output as it prints them: a scenario ended by the time limit
# still shows every step it took and every wait it made.
export PYTHONUNBUFFERED=1
# The bus daemon and the accessibility bus print harmless complaints; keep them out of the way.
timeout $((${NARV_TEST_TIMEOUT:-1200} - 30)) dbus-run-session -- "$@" 2> >(grep -v -e 'Failed to set fd limit' -e 'a11y' -e 'SpiRegistry' >&2)
