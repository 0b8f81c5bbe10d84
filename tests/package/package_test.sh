#!/usr/bin/env bash
# Builds the Debian package with scripts/package, checks it with lintian, installs it into this
# machine with dpkg (no running systemd needed), checks its files, its unit and its executable, runs
# the agent as the unit would (root's home), reinstalls it, removes it and purges it: the purge
# leaves nothing of the package's or the agent's. Needs root; skipped (77) otherwise, and skipped
# when corvane-agent is already installed here or its files are in root's home, so that a real
# installation is never touched.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
if dpkg-query -W -f='${db:Status-Status}' corvane-agent 2>/dev/null | grep -qv '^not-installed$'; then
  echo "skipped: corvane-agent is already installed on this machine"
  exit 77
fi

root_home=$(getent passwd root | cut -d: -f6)
agent_dirs=("$root_home/.config/corvane-agent" "$root_home/.local/share/corvane-agent"
  "$root_home/.local/state/corvane-agent" "$root_home/.cache/corvane-agent" /run/user/0/corvane-agent)
existing_agent_dirs() { ls -d "${agent_dirs[@]}" 2> /dev/null || true; }
if [ -n "$(existing_agent_dirs)" ]; then
  echo "skipped: the agent's files are in root's home ($(existing_agent_dirs | tr '\n' ' ')); a purge would remove them"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # expect_eq <what> <actual> <expected>
  if [ "$2" != "$3" ]; then fail "$1: got '$2', expected '$3'"; fi
}
mode_owner() { stat -c '%a %U:%G' "$1" 2>/dev/null || echo missing; }
status_of() { dpkg-query -W -f='${db:Status-Status}' corvane-agent 2>/dev/null || echo not-installed; }
wants_links() { find /etc/systemd/system -path '*.wants/corvane-agent.service' 2>/dev/null; }

work=$(mktemp -d)
cleanup() {
  if [ "$(status_of)" != not-installed ]; then dpkg --purge corvane-agent > /dev/null 2>&1 || true; fi
  for link in $(wants_links); do rm -f "$link"; done
  rm -rf "$work"
}
trap cleanup EXIT

deb=$(CORVANE_SKIP_DEPS=${CORVANE_SKIP_DEPS:-} bash "$src/scripts/package" | tail -n 1)
echo "package: $deb"
expect_eq "Package" "$(dpkg-deb -f "$deb" Package)" corvane-agent
expect_eq "Architecture" "$(dpkg-deb -f "$deb" Architecture)" "$(dpkg --print-architecture)"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libgstreamer1.0-0 libnice10 libsqlite3-0 libcurl4 gstreamer1.0-nice gstreamer1.0-plugins-bad sudo; do
  case ", $depends," in *", $dep "* | *", $dep,"*) ;; *) fail "Depends lacks $dep: $depends" ;; esac
done

# lintian as a Debian package's review would run it: no errors, and none of the tags mended here.
if command -v lintian > /dev/null; then
  lintian_out=$(lintian --pedantic --info --display-experimental --fail-on none "$deb" 2>&1) || true
  if [ -n "$lintian_out" ]; then printf 'lintian:\n%s\n' "$lintian_out"; fi
  if printf '%s\n' "$lintian_out" | grep -q '^E: '; then fail "lintian errors"; fi
  for tag in no-copyright-file no-changelog maintainer-script-calls-systemctl non-standard-file-perm no-manual-page \
    extended-description-is-probably-too-short extended-description-line-too-long hardening-no-relro \
    hardening-no-bindnow hardening-no-fortify-functions; do
    if printf '%s\n' "$lintian_out" | grep -q "^[EWIPX]: corvane-agent[^:]*: $tag\b"; then fail "lintian: $tag"; fi
  done
else
  echo "note: lintian not installed; package not checked by it"
fi
# The package's own files in /usr/share.
doc_files=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep '^./usr/share/' | grep -v '/$' | sort | tr '\n' ' ')
expect_eq "files in /usr/share" "$doc_files" \
  "./usr/share/doc/corvane-agent/changelog.gz ./usr/share/doc/corvane-agent/copyright ./usr/share/lintian/overrides/corvane-agent ./usr/share/man/man1/corvane-agent.1.gz "

dpkg -i "$deb" > "$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "dpkg -i failed"
  exit 1
}
expect_eq "status after install" "$(status_of)" installed

# Files, owners and modes; the environment file is a conffile and private (it may hold TURN accounts).
expect_eq /usr/bin/corvane-agent "$(mode_owner /usr/bin/corvane-agent)" "755 root:root"
expect_eq /lib/systemd/system/corvane-agent.service "$(mode_owner /lib/systemd/system/corvane-agent.service)" "644 root:root"
expect_eq /etc/xdg/corvane-agent/.env "$(mode_owner /etc/xdg/corvane-agent/.env)" "600 root:root"
dpkg-query -W -f='${Conffiles}\n' corvane-agent | grep -q '^ /etc/xdg/corvane-agent/.env ' ||
  fail "/etc/xdg/corvane-agent/.env is not a conffile"
expect_eq /usr/lib/corvane-agent/corvane-webrtc.so "$(mode_owner /usr/lib/corvane-agent/corvane-webrtc.so)" "644 root:root"
# The media module's libraries are installed (its symbols of ours come from the executable).
if ldd /usr/lib/corvane-agent/corvane-webrtc.so 2>&1 | grep -q 'not found'; then
  fail "libraries of the media module missing: $(ldd /usr/lib/corvane-agent/corvane-webrtc.so 2>&1 | grep 'not found')"
fi
expect_eq "files of the package" "$(dpkg -L corvane-agent | while read -r f; do [ -d "$f" ] || echo "$f"; done | sort | tr '\n' ' ')" \
  "/etc/xdg/corvane-agent/.env /lib/systemd/system/corvane-agent.service /usr/bin/corvane-agent /usr/lib/corvane-agent/corvane-webrtc.so /usr/share/doc/corvane-agent/changelog.gz /usr/share/doc/corvane-agent/copyright /usr/share/lintian/overrides/corvane-agent /usr/share/man/man1/corvane-agent.1.gz "
# The manual page is the help text, and names the unit's settings file.
man_page=$(gzip -dc /usr/share/man/man1/corvane-agent.1.gz)
for text in '.TH CORVANE-AGENT "1"' 'cleanup' '/etc/xdg/corvane-agent/.env' 'SIGHUP'; do
  case "$man_page" in *"$text"*) ;; *) fail "manual page lacks '$text'" ;; esac
done
# The unit is the source tree's, with its settings.
cmp -s /lib/systemd/system/corvane-agent.service "$src/packaging/corvane-agent.service" || fail "installed unit differs from packaging/"
bash "$src/tests/package/unit_test.sh" /lib/systemd/system/corvane-agent.service || fail "unit settings"

# Installing enabled nothing and made no secret or state of the agent's.
expect_eq "enabling links after install" "$(wants_links)" ""
expect_eq "agent directories after install" "$(existing_agent_dirs)" ""

if command -v systemd-analyze > /dev/null; then
  if ! out=$(systemd-analyze verify /lib/systemd/system/corvane-agent.service 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "note: systemd-analyze not available; unit not verified"
fi

# The installed executable runs and reports the package's version.
mkdir -p "$work/home"
out=$(cd "$work/home" && env -i HOME="$work/home" PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/bin/corvane-agent version 2>&1) ||
  fail "corvane-agent version failed: $out"
expect_eq "corvane-agent version" "$(printf '%s\n' "$out" | grep '^Corvane Agent version: ')" "Corvane Agent version: $version"

# What the package handlers read: dpkg -l's "ii" line with the version as third field, apt show's
# Version, and install lines of dpkg.log.
expect_eq "dpkg -l" "$(dpkg -l corvane-agent | awk '$1 == "ii" && $2 ~ /^corvane-agent/ { print $3 }')" "$version"
expect_eq "apt show" "$(apt show corvane-agent 2>/dev/null | awk '$1 == "Version:" { print $2; exit }')" "$version"
grep -i corvane-agent /var/log/dpkg.log | grep -q " install " || fail "no install line in /var/log/dpkg.log"

# The agent as the unit runs it (root's home, no XDG variables) makes its store, keyring, lock and
# log; a port of its own for the web UI, and a cloud port that refuses at once.
http_port=$((20000 + $$ % 20000))
agent_log="$work/agent.out"
(cd / && exec env -i HOME="$root_home" PATH=/usr/sbin:/usr/bin:/sbin:/bin HTTP_PORT=$http_port CORVANE_API_HOST=127.0.0.1 \
  CORVANE_API_PORT=1 /usr/bin/corvane-agent > "$agent_log" 2>&1) &
agent_pid=$!
for _ in $(seq 600); do
  if grep -q "Application is now running" "$agent_log" || ! kill -0 "$agent_pid" 2> /dev/null; then break; fi
  sleep 0.1
done
grep -q "Application is now running" "$agent_log" || fail "the installed agent did not start: $(cat "$agent_log")"
kill -TERM "$agent_pid" 2> /dev/null || true
wait "$agent_pid" || fail "the installed agent did not stop cleanly: $(tail -n 5 "$agent_log")"
[ -n "$(existing_agent_dirs)" ] || fail "the agent made nothing under $root_home"
[ -n "$(find "${agent_dirs[@]}" -name keyring.key 2> /dev/null)" ] || fail "the agent made no keyring"

# Reinstalling over itself (the upgrade path of the scripts) works.
dpkg -i "$deb" > "$work/reinstall.log" 2>&1 || fail "reinstall failed: $(cat "$work/reinstall.log")"

# As `corvane-agent login` would: enable the unit.
if command -v systemctl > /dev/null; then
  systemctl enable corvane-agent.service > /dev/null 2>&1 || fail "systemctl enable failed"
else
  mkdir -p /etc/systemd/system/multi-user.target.wants
  ln -s /lib/systemd/system/corvane-agent.service /etc/systemd/system/multi-user.target.wants/
fi
[ -n "$(wants_links)" ] || fail "no enabling link after systemctl enable"

# Removal keeps the conffile and the enabling link (a reinstall starts the agent again); purge
# removes both.
dpkg -r corvane-agent > "$work/remove.log" 2>&1 || fail "dpkg -r failed: $(cat "$work/remove.log")"
expect_eq "status after remove" "$(status_of)" config-files
for f in /usr/bin/corvane-agent /usr/lib/corvane-agent /lib/systemd/system/corvane-agent.service; do
  [ ! -e "$f" ] || fail "$f left after remove"
done
[ -e /etc/xdg/corvane-agent/.env ] || fail "conffile removed by dpkg -r"
[ -n "$(wants_links)" ] || fail "enabling link removed by dpkg -r"

dpkg --purge corvane-agent > "$work/purge.log" 2>&1 || fail "dpkg --purge failed: $(cat "$work/purge.log")"
expect_eq "status after purge" "$(status_of)" not-installed
[ ! -e /etc/xdg/corvane-agent ] || fail "/etc/xdg/corvane-agent left after purge"
expect_eq "enabling links after purge" "$(wants_links)" ""
expect_eq "the agent's files after purge" "$(existing_agent_dirs)" ""
for f in /lib/systemd/system/corvane-agent.service /etc/systemd/system/corvane-agent.service /usr/share/doc/corvane-agent \
  /usr/share/man/man1/corvane-agent.1.gz /var/lib/systemd/deb-systemd-helper-enabled/corvane-agent.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/corvane-agent.service; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f left after purge"
done

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "package $version: installed, checked, removed and purged"
