#!/usr/bin/env bash
# Real IP traffic from real Linux tools across the co-processor.
#
# Two network namespaces of this test's own: "host" holds the interface of `tamber-host tap` (the
# device's host side of the Wi-Fi data channel), "lan" the interface that the firmware's access
# point bridges to (`--lan-tap`). Between them: the link, the firmware's data path, the simulated
# NWP and the air. Checked with the tools themselves: IPv4 ping both ways, a DHCP lease (dnsmasq
# in "lan", busybox's udhcpc in "host"), ping -6 of the device's own link-local address from
# "lan" (answered by the co-processor's IP stack), and iperf3 TCP transfers each way that deliver
# every byte. IPv4 only from 198.18.0.0/15, IPv6 link-local only.
#
# usage: real_traffic_test.sh TAMBER_FIRMWARE TAMBER_HOST
# The benchmark (./tamber bench) runs it too, with TAMBER_TRAFFIC_BYTES (each iperf3 transfer,
# default 1 MiB) and TAMBER_TRAFFIC_LINE_RATE=1 (the intercom paced at 11,250,000 baud).
# Exit status 77 (CTest's SKIP_RETURN_CODE) when root, /dev/net/tun, namespaces or a tool are
# missing, with the reason on standard output.
set -uo pipefail

firmware="$1"
host_tool="$2"

# skip, fail, say and wait_for
source "$(dirname "${BASH_SOURCE[0]}")/netns_test.sh"

[ "$(id -u)" = 0 ] || skip "needs root (network namespaces and TAP interfaces)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun on this machine (the TUN/TAP driver)"
for tool in ip ping dnsmasq busybox iperf3 python3 timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (./tamber installs it)"
done

id="$$"
ns_host="tamber-h$id"
ns_lan="tamber-l$id"
work="$(mktemp -d /tmp/tamber-traffic.XXXXXX)"
pids=()

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  # Each is given a second to go, then killed.
  for pid in "${pids[@]}"; do
    for _ in $(seq 10); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  ip netns del "$ns_host" 2>/dev/null
  ip netns del "$ns_lan" 2>/dev/null
  if [ "$status" != 0 ] && [ "$status" != 77 ]; then
    for f in tap.out boot.out dnsmasq.out; do
      [ -f "$work/$f" ] && { echo "== $f"; tail -n 20 "$work/$f"; }
    done
    [ -f "$work/firmware.log" ] && { echo "== firmware.log (last lines)"; tail -n 30 "$work/firmware.log"; }
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$ns_host" 2>/dev/null || skip "cannot make network namespaces here"
ip netns add "$ns_lan" || fail "cannot make a second namespace"
ip -n "$ns_host" link set lo up
ip -n "$ns_lan" link set lo up

# The world: one open network whose access point's LAN is the TAP interface "lan0".
cat >"$work/world.json" <<'EOF'
{"lan_tap": "lan0", "access_points": [{"ssid": "TamberLab", "security": "open", "channel": 6, "rssi": -40}]}
EOF

line_rate=""
[ "${TAMBER_TRAFFIC_LINE_RATE:-0}" = 1 ] && line_rate="--line-rate"

# The firmware, booted by tamber-host in "lan" (its TAP interface appears there). The shell's
# input is a pipe that stays open, so the boot keeps sharing its link until the test ends.
mkfifo "$work/shell-input"
exec 3<>"$work/shell-input"
ip netns exec "$ns_lan" "$host_tool" boot --firmware "$firmware" --log-file "$work/firmware.log" \
  --share "$work/link.sock" -- --world "$work/world.json" --nvm-image memory --keys-image memory $line_rate \
  <"$work/shell-input" >"$work/boot.out" 2>&1 &
pids+=($!)
wait_for 100 test -S "$work/link.sock" || fail "the firmware's shared link did not appear"
wait_for 50 ip -n "$ns_lan" link show lan0 >/dev/null 2>&1 || fail "the LAN's interface did not appear"

# The LAN side: frames of more than 1500 bytes would reach the host cut to 1500, so 1486 at most.
ip -n "$ns_lan" link set lan0 mtu 1486 up
ip -n "$ns_lan" addr add 198.18.0.1/24 dev lan0

# The host side.
ip netns exec "$ns_host" "$host_tool" --port "$work/link.sock" tap host0 >"$work/tap.out" 2>&1 &
tap_pid=$!
pids+=($tap_pid)
wait_for 100 grep -q "tap host0" "$work/tap.out" || fail "tamber-host tap did not start"
device_mac="$(ip -n "$ns_host" -br link show host0 | awk '{print $3}')"
say "the host's interface host0 has the device's MAC $device_mac"

timeout 30 "$host_tool" --port "$work/link.sock" wifi connect TamberLab --security open || fail "wifi connect"
wait_for 50 sh -c "ip -n $ns_host link show host0 | grep -q LOWER_UP" || fail "host0 has no carrier after connecting"
say "host0 has a carrier"

# DHCP: dnsmasq on the LAN, udhcpc on the host.
ip netns exec "$ns_lan" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --no-resolv --no-hosts \
  --interface=lan0 --bind-interfaces --except-interface=lo --dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0,10m \
  --dhcp-leasefile="$work/leases" --pid-file="$work/dnsmasq.pid" --user=root --log-dhcp --log-facility=- \
  >"$work/dnsmasq.out" 2>&1 &
pids+=($!)
cat >"$work/udhcpc.sh" <<EOF
#!/bin/sh
# busybox udhcpc's event script: the lease goes onto the interface and into a file.
case "\$1" in
  bound|renew)
    ip addr flush dev "\$interface"
    ip addr add "\$ip/\${mask:-24}" dev "\$interface"
    echo "\$ip" >"$work/lease"
    ;;
esac
EOF
chmod +x "$work/udhcpc.sh"
timeout 30 ip netns exec "$ns_host" busybox udhcpc -f -q -n -i host0 -t 5 -T 2 -s "$work/udhcpc.sh" >"$work/udhcpc.out" 2>&1 ||
  { cat "$work/udhcpc.out"; fail "no DHCP lease"; }
host_ip="$(cat "$work/lease")"
case "$host_ip" in 198.18.0.*) ;; *) fail "a lease outside the test's range: $host_ip" ;; esac
say "DHCP: host0 leased $host_ip from the LAN's server"

# IPv4 ping both ways.
ip netns exec "$ns_host" ping -c 3 -i 0.2 -W 2 198.18.0.1 || fail "ping from the host to the LAN"
ip netns exec "$ns_lan" ping -c 3 -i 0.2 -W 2 -s 1400 "$host_ip" || fail "ping from the LAN to the host (1400 bytes)"
say "IPv4 ping both ways"

# ping -6 of the device's own link-local address, which its IP stack answers.
if grep -q "IPv6 link-local addr" "$work/firmware.log"; then
  device_ll="$(python3 -c '
import sys
b = [int(x, 16) for x in sys.argv[1].split(":")]
b[0] ^= 2
w = [b[0] << 8 | b[1], b[2] << 8 | 0xff, 0xfe << 8 | b[3], b[4] << 8 | b[5]]
print("fe80::" + ":".join("%x" % x for x in w))' "$device_mac")"
  # The LAN's own link-local address must have passed its duplicate address detection first.
  wait_for 50 sh -c "ip -n $ns_lan -6 addr show dev lan0 scope link | grep -q 'fe80' &&
    ! ip -n $ns_lan -6 addr show dev lan0 scope link | grep -q tentative" || fail "lan0 has no IPv6 address"
  ip netns exec "$ns_lan" ping -6 -c 3 -i 0.2 -W 2 "$device_ll%lan0" || fail "ping -6 of the device's $device_ll"
  say "ping -6 of the device's link-local address $device_ll answered"
else
  echo "NOT CHECKED: ping -6 of the device's link-local address: this firmware's log has no" \
    "\"IPv6 link-local addr\" line (no local IP stack on the interface)"
fi

# iperf3 TCP each way: every byte of the transfer must arrive. The receiving end is always the
# client (--reverse): a client that sends stops the server's count when its last byte has left,
# not when it has arrived.
bytes="${TAMBER_TRAFFIC_BYTES:-1048576}"
iperf() { # SERVER_NS SERVER_IP CLIENT_NS PORT OUTPUT
  ip netns exec "$1" iperf3 --server --bind "$2" --port "$4" --one-off >"$work/iperf-server-$4.out" 2>&1 &
  pids+=($!)
  wait_for 50 sh -c "ip netns exec $1 ss -ltn | grep -q ':$4 '" || fail "iperf3's server did not start"
  timeout 40 ip netns exec "$3" iperf3 --client "$2" --port "$4" --bytes "$bytes" --reverse --json \
    --connect-timeout 5000 >"$5" || { cat "$5"; fail "iperf3 towards $3"; }
}
iperf "$ns_host" "$host_ip" "$ns_lan" 5201 "$work/up.json"
iperf "$ns_lan" 198.18.0.1 "$ns_host" 5202 "$work/down.json"
python3 - "$work/up.json" "$work/down.json" "$bytes" <<'EOF' || fail "an iperf3 transfer lost bytes"
import json, sys
wanted = int(sys.argv[3])
ok = True
for name, path in (("host -> LAN", sys.argv[1]), ("LAN -> host", sys.argv[2])):
    end = json.load(open(path))["end"]
    sent, received = end["sum_sent"]["bytes"], end["sum_received"]["bytes"]
    seconds = end["sum_received"]["seconds"]
    print("iperf3 TCP %s: %d bytes sent, %d received in %.2f s (%.0f kbit/s), %s retransmitted segments" % (
        name, sent, received, seconds, received * 8 / seconds / 1000, end["sum_sent"].get("retransmits", "?")))
    print("GOODPUT %s %d %.6f" % (name.replace(" ", ""), received, seconds))
    ok &= sent >= wanted and received == sent
sys.exit(0 if ok else 1)
EOF

# The bridge's own account, as it ends.
kill "$tap_pid" 2>/dev/null
wait_for 20 sh -c "! kill -0 $tap_pid 2>/dev/null"
say "bridge: $(tail -n 1 "$work/tap.out")"
echo "PASSED"
