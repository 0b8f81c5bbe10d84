#!/usr/bin/env bash
# The maintainer scripts' handling of an agent that updates its own package: which process they
# wait for, and that they leave the unit to a transient unit outside the agent then. Runs the shared
# functions under fake process trees: small scripts named like the package tools, a fake systemctl
# that names the agent's main PID, and a fake systemd-run that records its arguments.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
snippet="$src/packaging/debian/under_agent.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin="$work/bin"
mkdir -p "$bin"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cat > "$bin/systemctl" <<'SH'
#!/bin/sh
echo "systemctl $*" >> "$FAKE_LOG"
case "$1" in show) echo "${FAKE_MAIN_PID:-0}" ;; esac
exit 0
SH
cat > "$bin/deb-systemd-invoke" <<'SH'
#!/bin/sh
echo "deb-systemd-invoke $*" >> "$FAKE_LOG"
exit 0
SH
cat > "$bin/systemd-run" <<'SH'
#!/bin/sh
echo "systemd-run $*" >> "$FAKE_LOG"
exit 0
SH
# A package tool or shell: records its PID under its own name, then runs the rest of the chain as
# a child (not exec'd, so that it stays in the tree).
for tool in sudo apt dpkg bash-shell; do
  cat > "$bin/$tool" <<'SH'
#!/bin/sh
echo $$ > "$FAKE_DIR/$(basename "$0").pid"
"$@"
status=$?
exit $status
SH
done
# The maintainer script at the bottom: the shared functions, then one of them.
cat > "$bin/maintainer-script" <<SH
#!/bin/sh
. "$snippet"
"\$@"
SH
# The agent: names itself as the unit's main PID and starts the chain.
cat > "$bin/agent" <<'SH'
#!/bin/sh
FAKE_MAIN_PID=$$
export FAKE_MAIN_PID
"$@"
status=$?
exit $status
SH
chmod +x "$bin"/*

run() {  # run <case dir> <command...>
  export FAKE_DIR="$work/$1" FAKE_LOG="$work/$1/log"
  mkdir -p "$FAKE_DIR"
  : > "$FAKE_LOG"
  shift
  PATH="$bin:$PATH" "$@" > "$FAKE_DIR/out"
}
pid_of() { cat "$work/$1/$2.pid"; }

# The agent's package update: agent -> sudo -> apt -> dpkg -> postinst: wait for sudo.
run update agent sudo apt dpkg maintainer-script agent_child
[ "$(cat "$work/update/out")" = "$(pid_of update sudo)" ] || fail "update: waits for $(cat "$work/update/out"), not sudo"

# apt typed into a remote shell: agent -> shell -> apt -> dpkg -> postinst: wait for apt, not the shell.
run shell agent bash-shell apt dpkg maintainer-script agent_child
[ "$(cat "$work/shell/out")" = "$(pid_of shell apt)" ] || fail "shell: waits for $(cat "$work/shell/out"), not apt"

# Not under the agent (its main PID is another process): nothing to wait for.
sleep 300 &
other=$!
FAKE_MAIN_PID=$other run outside sudo apt dpkg maintainer-script agent_child
[ -z "$(cat "$work/outside/out")" ] || fail "outside: waits for $(cat "$work/outside/out")"
# The agent not running: systemctl reports MainPID 0.
FAKE_MAIN_PID=0 run stopped sudo apt dpkg maintainer-script agent_child
[ -z "$(cat "$work/stopped/out")" ] || fail "stopped: waits for $(cat "$work/stopped/out")"

# unit_action outside the agent: deb-systemd-invoke (systemctl through policy-rc.d) at once, no
# transient unit, and never systemctl itself for an action.
FAKE_MAIN_PID=$other run direct sudo apt dpkg maintainer-script unit_action try-restart
grep -qx "deb-systemd-invoke try-restart corvane-agent.service" "$work/direct/log" ||
  fail "direct: no deb-systemd-invoke try-restart: $(cat "$work/direct/log")"
! grep -q "^systemctl try-restart" "$work/direct/log" || fail "direct: called systemctl try-restart"
! grep -q "^systemd-run" "$work/direct/log" || fail "direct: ran systemd-run"
kill "$other"

# unit_action under the agent: no systemctl action now; a transient unit waits for sudo, then acts.
run deferred agent sudo apt dpkg maintainer-script unit_action try-restart
! grep -q "^deb-systemd-invoke\|^systemctl try-restart" "$work/deferred/log" || fail "deferred: restarted inside the update"
grep -q "^systemd-run --no-block --collect --quiet --unit=corvane-agent-try-restart-[0-9]* /bin/sh -c while kill -0 $(pid_of deferred sudo) 2>/dev/null; do sleep 1; done; sleep 5; deb-systemd-invoke try-restart corvane-agent.service\$" \
  "$work/deferred/log" || fail "deferred: systemd-run not as expected: $(cat "$work/deferred/log")"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "maintainer scripts: all cases passed"
