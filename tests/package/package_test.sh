#!/usr/bin/env bash
# Builds the Debian package with scripts/package, installs it into this machine with dpkg (no
# running systemd needed), checks its files, its unit and its executable, reinstalls it, removes it
# and purges it. Needs root; skipped (77) otherwise, and skipped when corvane-agent is already
# installed here, so that a real installation is never touched.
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

home_before=$(ls -d /root/.config/corvane-agent /root/.local/share/corvane-agent 2>/dev/null || true)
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
  "/etc/xdg/corvane-agent/.env /lib/systemd/system/corvane-agent.service /usr/bin/corvane-agent /usr/lib/corvane-agent/corvane-webrtc.so "

# Installing enabled nothing and made no secret or state of the agent's.
expect_eq "enabling links after install" "$(wants_links)" ""
expect_eq "agent directories after install" "$(ls -d /root/.config/corvane-agent /root/.local/share/corvane-agent 2>/dev/null || true)" "$home_before"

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

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "package $version: installed, checked, removed and purged"
