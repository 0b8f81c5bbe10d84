#!/usr/bin/env bash
# The systemd unit's settings (any user; the installed unit is checked by package_test.sh): a
# restart whatever the exit, readiness and a watchdog, a bounded stop that ends the agent first, no
# core dumps, bounds on tasks and memory, and the hardening that leaves apt, reboot and root shells
# working. Prints systemd-analyze's exposure of the unit when systemd-analyze is there.
set -euo pipefail
unit=${1:-$(cd "$(dirname "$0")/../.." && pwd)/packaging/corvane-agent.service}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# The value of the last assignment of a setting (as systemd reads it), or "unset".
setting() {
  local v
  v=$(sed -n "s/^$1=//p" "$unit" | tail -n 1)
  echo "${v:-unset}"
}
expect() {  # expect <setting> <expected value>
  local got
  got=$(setting "$1")
  [ "$got" = "$2" ] || fail "$1: got '$got', expected '$2'"
}

expect Type notify
expect NotifyAccess main
expect Restart always
expect KillMode mixed
expect LimitCORE 0
expect NoNewPrivileges yes
expect LockPersonality yes
expect RestrictRealtime yes
expect SystemCallArchitectures native
expect User root
case "$(setting Documentation)" in man:corvane-agent\(1\)*) ;; *) fail "Documentation: $(setting Documentation)" ;; esac
# Bounded, and longer than the agent's own 10-second stop.
for s in WatchdogSec TimeoutStopSec; do
  case "$(setting $s)" in unset | 0 | infinity) fail "$s: $(setting $s)" ;; esac
done
stop=$(setting TimeoutStopSec)
[ "${stop%s}" -gt 10 ] 2> /dev/null || fail "TimeoutStopSec: $stop is not above the agent's 10 s"
case "$(setting TasksMax)" in unset | infinity | 0) fail "TasksMax: $(setting TasksMax)" ;; esac
case "$(setting MemoryHigh)" in unset | infinity) fail "MemoryHigh: $(setting MemoryHigh)" ;; esac
oom=$(setting OOMScoreAdjust)
[ "$oom" -lt 0 ] 2> /dev/null || fail "OOMScoreAdjust: $oom is not negative"
# What would break package updates, the store under /root, or the root shells.
for s in ProtectSystem ProtectHome PrivateTmp PrivateDevices ProtectKernelModules MemoryDenyWriteExecute \
  RestrictSUIDSGID CapabilityBoundingSet; do
  [ "$(setting $s)" = unset ] || fail "$s is set: $(setting $s)"
done

if command -v systemd-analyze > /dev/null; then
  if exposure=$(systemd-analyze security --offline=true "$unit" 2> /dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p') &&
    [ -n "$exposure" ]; then
    echo "systemd-analyze security: exposure $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 9.1) }' || fail "exposure $exposure above 9.1"
  else
    echo "note: systemd-analyze security --offline not available"
  fi
fi

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "unit $unit: settings as expected"
