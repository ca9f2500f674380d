#!/usr/bin/env bash
# Runs the shell's Xvfb tests (or the named script) in a private network namespace when the system allows one, so that
# the orchestrator's fixed port (the page's security policy names it) is ours alone.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# The script to run: the shell's suite unless the first argument names another one.
script="ui_xvfb_test.sh"
if [[ "${1:-}" == --script=* ]]; then
  script="${1#--script=}"
  shift
fi
inner=(xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$here/$script" "$@")
# The fixed ports the scripts listen on (the window's 43117-43123, the update script's 43140 and
# 43150) stay out of the namespace's ephemeral range, so that no outgoing connection's own end or
# port-0 listener (the provider's stand-in) can hold one when a script binds it.
up='ip link set lo up && { echo 43117-43123,43140,43150 > /proc/sys/net/ipv4/ip_local_reserved_ports || true; } 2>/dev/null'
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c "$up"' && exec "$@"' _ "${inner[@]}"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn bash -c "$up"' && exec "$@"' _ "${inner[@]}"
fi
echo "ui_xvfb: no private network namespace; using the shared loopback" >&2
exec "${inner[@]}"
