#!/usr/bin/env bash
# The private system bus of the D-Bus tests: `start DIR` runs a bus daemon listening on
# DIR/system_bus_socket (the tests' DBUS_SYSTEM_BUS_ADDRESS), `stop DIR` ends it.
set -euo pipefail
dir="$2"
case "$1" in
  start)
    mkdir -p "$dir"
    if [ -f "$dir/bus.pid" ] && kill -0 "$(cat "$dir/bus.pid")" 2>/dev/null; then
      kill "$(cat "$dir/bus.pid")" || true
    fi
    rm -f "$dir/system_bus_socket" "$dir/bus.pid"
    dbus-daemon --config-file=/usr/share/dbus-1/session.conf --address="unix:path=$dir/system_bus_socket" \
      --fork --nopidfile --print-pid=1 >"$dir/bus.pid" 2>"$dir/bus.log" </dev/null
    for _ in $(seq 100); do
      [ -S "$dir/system_bus_socket" ] && exit 0
      sleep 0.05
    done
    echo "the private system bus did not start" >&2
    exit 1
    ;;
  stop)
    if [ -f "$dir/bus.pid" ]; then
      kill "$(cat "$dir/bus.pid")" 2>/dev/null || true
      rm -f "$dir/bus.pid"
    fi
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
