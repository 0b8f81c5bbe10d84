# Shared by the maintainer scripts: a running agent that updates or removes its own package (apt run
# through sudo by the agent, or typed into one of its remote shells) must not be stopped while dpkg
# is still at work in its control group, or dpkg would be killed with it.

# Prints the PID to wait for when this script runs under the agent: the outermost of the package
# tools (dpkg, apt, sudo, ...) above this script, or the agent's child when there is none. Prints
# nothing when the agent is not running or this script does not run under it.
agent_child() {
  main=$(systemctl show --property=MainPID --value corvane-agent.service 2>/dev/null || true)
  case "$main" in '' | 0 | 1 | *[!0-9]*) return 0 ;; esac
  pid=$$
  tool=
  in_tools=yes
  while [ "$pid" -gt 1 ]; do
    ppid=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null || true)
    case "$ppid" in '' | *[!0-9]*) return 0 ;; esac
    if [ "$ppid" = "$main" ]; then
      echo "${tool:-$pid}"
      return 0
    fi
    pid=$ppid
    if [ -n "$in_tools" ]; then
      case "$(cat "/proc/$pid/comm" 2>/dev/null || true)" in
        dpkg | apt | apt-get | aptitude | sudo | unattended-upgr) tool=$pid ;;
        *) in_tools= ;;
      esac
    fi
  done
}

# unit_action ACTION: runs `deb-systemd-invoke ACTION corvane-agent.service` (systemctl, unless
# policy-rc.d forbids it) now or, under the agent, from a transient unit outside it once the PID
# from agent_child has ended and the agent has had 5 more seconds to answer the request that ran it.
unit_action() {
  child=$(agent_child)
  if [ -z "$child" ]; then
    deb-systemd-invoke "$1" corvane-agent.service ||
      echo "corvane-agent: systemctl $1 failed; see journalctl -u corvane-agent" >&2
    return 0
  fi
  systemd-run --no-block --collect --quiet --unit="corvane-agent-$1-$$" /bin/sh -c \
    "while kill -0 $child 2>/dev/null; do sleep 1; done; sleep 5; deb-systemd-invoke $1 corvane-agent.service" ||
    echo "corvane-agent: could not schedule systemctl $1; run it once the update has ended" >&2
}
