#!/usr/bin/env bash
# The real NetworkManager daemon as a test peer, confined to namespaces of its own:
#   unpack ROOT  fetches the daemon and what it needs that the machine lacks (Debian packages, with
#                apt-get download) and unpacks them under ROOT; nothing is installed or started.
#   start DIR ROOT  a private bus at DIR/system_bus_socket, two network namespaces joined by a veth
#                pair (the device end "nmeth0" in the daemon's namespace, the other end in a namespace
#                where dnsmasq serves DHCP on 10.231.7.0/24), and NetworkManager managing only nmeth0,
#                its run, state and profile directories under DIR. Up once the daemon owns its name.
#   stop DIR     ends the daemons and deletes the namespaces; safe to run at any time, also twice.
# Needs root, network namespaces and mount namespaces; exit status 77 with the reason on standard
# error when the machine cannot run it.
set -euo pipefail

# Only these packages (and only where the machine lacks them) come from the package archive.
packages=(network-manager libnm0 libndp0 libnewt0.52 libteamdctl0 libmm-glib0 libbluetooth3
  dnsmasq-base libnetfilter-conntrack3 libnfnetlink0 libnftables1 libnftnl11)

skip() {
  echo "$*" >&2
  exit 77
}

libdirs() {
  local root="$1"
  find "$root/usr/lib" "$root/lib" -maxdepth 1 -type d -name '*-linux-gnu*' 2>/dev/null | paste -sd:
}

unpack() {
  local root="$1"
  [ -f "$root/.unpacked" ] && return 0
  command -v apt-get >/dev/null || skip "apt-get is missing: the daemon cannot be fetched"
  local work="$root.download"
  rm -rf "$root" "$work"
  mkdir -p "$root" "$work"
  local wanted=()
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      wanted+=("$p")
    fi
  done
  if [ ${#wanted[@]} -gt 0 ]; then
    # A machine whose package lists are missing or stale gets them once.
    if ! (cd "$work" && apt-get download -qq "${wanted[@]}" >/dev/null 2>"$work/apt.log"); then
      if [ "$(id -u)" -ne 0 ] || ! apt-get update -qq >/dev/null 2>>"$work/apt.log" ||
        ! (cd "$work" && apt-get download -qq "${wanted[@]}" >/dev/null 2>>"$work/apt.log"); then
        skip "apt-get download ${wanted[*]} failed: $(tail -n 3 "$work/apt.log")"
      fi
    fi
    for deb in "$work"/*.deb; do dpkg -x "$deb" "$root"; done
  fi
  rm -rf "$work"
  touch "$root/.unpacked"
}

binary() {
  local root="$1" name="$2"
  if [ -x "$root/usr/sbin/$name" ]; then echo "$root/usr/sbin/$name"; else command -v "$name"; fi
}

# Running and not yet a zombie (the daemons outlive this script, and their new parent reaps them late).
alive() {
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

stop() {
  local dir="$1"
  for name in nm dnsmasq bus; do
    local pidfile="$dir/$name.pid"
    [ -f "$pidfile" ] || continue
    local pid
    pid="$(cat "$pidfile")"
    if [ -n "$pid" ] && alive "$pid"; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 100); do
        alive "$pid" || break
        sleep 0.05
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  done
  if [ -f "$dir/netns" ]; then
    while read -r ns; do
      [ -n "$ns" ] && ip netns delete "$ns" 2>/dev/null || true
    done <"$dir/netns"
    rm -f "$dir/netns"
  fi
}

start() {
  local dir="$1" root="$2"
  [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
  command -v ip >/dev/null || skip "iproute2 is missing"
  command -v unshare >/dev/null || skip "unshare is missing"
  [ -n "$dir" ] && [ "$dir" != / ] || { echo "no run folder" >&2; exit 2; }
  stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 700 "$dir"  # the bus socket in it is root's alone
  local nm dnsmasq
  nm="$(binary "$root" NetworkManager)" || skip "NetworkManager is not unpacked under $root"
  dnsmasq="$(binary "$root" dnsmasq)" || skip "dnsmasq is not unpacked under $root"
  local libs
  libs="$(libdirs "$root")"

  # Names unique to this run, so parallel runs and leftovers of a crashed one do not meet.
  local tag
  tag="cvnm$$"
  local devns="$tag-dev" dhcpns="$tag-dhcp"
  ip netns add "$devns" 2>"$dir/ip.log" || skip "cannot create a network namespace: $(cat "$dir/ip.log")"
  echo "$devns" >>"$dir/netns"
  ip netns add "$dhcpns"
  echo "$dhcpns" >>"$dir/netns"
  ip -n "$dhcpns" link set lo up
  ip -n "$devns" link set lo up
  ip -n "$devns" link add nmeth0 type veth peer name nmdhcp0 netns "$dhcpns"
  ip -n "$dhcpns" address add 10.231.7.1/24 dev nmdhcp0
  ip -n "$dhcpns" link set nmdhcp0 up

  # DHCP: leases from .100 on, a router and two name servers, no DNS service (port 0).
  ip netns exec "$dhcpns" env LD_LIBRARY_PATH="$libs" "$dnsmasq" --keep-in-foreground --no-daemon --conf-file=/dev/null --port=0 \
    --user=root --group=root --bind-interfaces --interface=nmdhcp0 --except-interface=lo \
    --dhcp-range=10.231.7.100,10.231.7.150,255.255.255.0,1h \
    --dhcp-option=option:router,10.231.7.1 --dhcp-option=option:dns-server,10.231.7.53,10.231.7.54 \
    --dhcp-leasefile="$dir/dnsmasq.leases" --pid-file="$dir/dnsmasq.pidfile" --log-dhcp \
    >"$dir/dnsmasq.log" 2>&1 </dev/null &
  echo $! >"$dir/dnsmasq.pid"

  # The bus: root may own any name and call anything.
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
  rm -f "$dir/system_bus_socket"
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/bus.log" 2>&1 </dev/null &
  echo $! >"$dir/bus.pid"
  for _ in $(seq 200); do
    [ -S "$dir/system_bus_socket" ] && break
    sleep 0.05
  done
  [ -S "$dir/system_bus_socket" ] || { echo "the private bus did not start: $(cat "$dir/bus.log")" >&2; exit 1; }

  mkdir -p "$dir/conf.d" "$dir/system-conf.d" "$dir/connections"
  chmod 700 "$dir/connections"
  cat >"$dir/NetworkManager.conf" <<EOF
[main]
plugins=keyfile
no-auto-default=*
dns=none
rc-manager=unmanaged
systemd-resolved=false
hostname-mode=none
auth-polkit=false
dhcp=internal

[keyfile]
path=$dir/connections
unmanaged-devices=except:interface-name:nmeth0

[logging]
level=INFO
domains=DEFAULT,DHCP4:DEBUG

[connectivity]
enabled=false
EOF

  # Its own mount namespace: empty /run and /var/lib, so nothing it writes reaches the machine, and
  # the sysfs of its network namespace.
  ip netns exec "$devns" unshare --mount --propagation private \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LD_LIBRARY_PATH="$libs" \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket" \
    bash -c 'set -e
      mount -t tmpfs -o mode=755 tmpfs /run
      mount -t tmpfs -o mode=755 tmpfs /var/lib
      # A read-only /sys tells the daemon that no udev serves it: it takes links as they are.
      umount -l /sys
      mount -t sysfs -o ro sysfs /sys
      mkdir -p /run/NetworkManager /var/lib/NetworkManager
      exec "$1" --debug --config="$2/NetworkManager.conf" --config-dir="$2/conf.d" \
        --system-config-dir="$2/system-conf.d" --intern-config="$2/intern.conf" --state-file="$2/nm.state" \
        --pid-file="$2/nm.pidfile"' _ "$nm" "$dir" \
    >"$dir/nm.log" 2>&1 </dev/null &
  echo $! >"$dir/nm.pid"

  for _ in $(seq 600); do
    if dbus-send --bus="unix:path=$dir/system_bus_socket" --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.NetworkManager \
      2>/dev/null | grep -q "boolean true"; then
      return 0
    fi
    if ! alive "$(cat "$dir/nm.pid")"; then
      echo "NetworkManager ended at start: $(tail -n 20 "$dir/nm.log")" >&2
      stop "$dir"
      exit 77
    fi
    sleep 0.1
  done
  echo "NetworkManager did not take its bus name within 60 s: $(tail -n 20 "$dir/nm.log")" >&2
  stop "$dir"
  exit 1
}

case "${1:-}" in
  unpack) unpack "$2" ;;
  start) start "$2" "$3" ;;
  stop) stop "$2" ;;
  *)
    echo "usage: $0 unpack ROOT | start DIR ROOT | stop DIR" >&2
    exit 2
    ;;
esac
