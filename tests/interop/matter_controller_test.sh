#!/usr/bin/env bash
# A real Matter controller (matter.js's, tests/interop/controller.mjs) against a device on a LAN
# of this test's own, step by step: commissioning by DNS-SD discovery from the manual code with
# strict device attestation, a read of the whole node and of Basic Information, a subscription
# to On/Off with On, Off and Toggle each seen in a report, a restart of the device after which
# the controller reconnects (the fabric kept, CASE resumed), a second controller commissioned
# through an enhanced window opened with Administrator Commissioning (two fabrics), the second
# fabric removed, and a factory reset, after which the first fabric is gone and the device can
# be commissioned afresh.
#
#   matter_controller_test.sh tamber TAMBER_SCRIPT TAMBER_FIRMWARE TAMBER_HOST
#   matter_controller_test.sh light TAMBER_SCRIPT
#
# "tamber" is the co-processor: booted by `tamber-host boot` in the LAN namespace with its
# access point's LAN on a TAP interface there (--lan-tap), joined to that access point, given
# a test identity by `tamber-host matter provision --test` and started as its host starts it
# (Initialization with the identity's declaration, Commission for the window and the codes);
# restarted with the same flash and key images; reset with the host's Reset frame.
# "light" is the reference, tests/interop/light.mjs (a matter.js On/Off Light) in a namespace of
# its own behind a veth pair: the harness's own check, and the benchmark's yardstick.
#
# matter.js comes from `TAMBER_SCRIPT matterjs` (the pinned packages, installed once into the
# build cache). The controller's steps each print one line, "OK STEP ..." or "FAIL STEP why";
# this script shows them as they come. Addresses: IPv6 link-local only. With
# TAMBER_MATTER_BENCH=FILE the figures (commissioning, reconnection, invoke latency median of
# TAMBER_MATTER_BENCH_INVOKES toggles) are written to FILE as "NAME VALUE" lines.
#
# Exit status 77 (CTest's SKIP_RETURN_CODE) when root, /dev/net/tun, namespaces, node or
# matter.js are missing, or while TAMBER_MATTER_INTEROP_PENDING=1 says the device cannot be
# commissioned yet; the reason is on standard output.
set -uo pipefail

device="${1:?usage: matter_controller_test.sh tamber|light TAMBER_SCRIPT [TAMBER_FIRMWARE TAMBER_HOST]}"
tamber_script="${2:?the path of ./tamber}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# skip, fail, say and wait_for
source "$here/../network/netns_test.sh"

case "$device" in
  tamber)
    firmware="${3:?the path of tamber-firmware}"
    host_tool="${4:?the path of tamber-host}"
    # Set by tests/CMakeLists.txt while the co-processor cannot be commissioned end to end.
    [ "${TAMBER_MATTER_INTEROP_PENDING:-0}" = 1 ] && skip "the device's commissioning is not complete yet"
    ;;
  light) ;;
  *) fail "unknown device '$device' (tamber or light)" ;;
esac

[ "$(id -u)" = 0 ] || skip "needs root (network namespaces and TAP interfaces)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun on this machine (the TUN/TAP driver)"
for tool in ip timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (./tamber installs it)"
done
command -v node >/dev/null || skip "node is not installed (matter.js needs node 20.19 or later)"
matterjs="$("$tamber_script" matterjs)" || skip "matter.js is not installed and could not be (see the message above)"

id="$$"
ns_lan="tamber-ml$id"
ns_dev="tamber-md$id"
work="$(mktemp -d /tmp/tamber-matter.XXXXXX)"
pids=()
device_pid=""

# Stops a process: a second to go after SIGTERM, then SIGKILL.
stop_process() {
  local pid="$1"
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 10); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  return 0
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  exec 5>&- 6>&- 7>&- 8>&-
  for pid in "${pids[@]}"; do stop_process "$pid"; done
  wait 2>/dev/null
  ip netns del "$ns_lan" 2>/dev/null
  ip netns del "$ns_dev" 2>/dev/null
  if [ "$status" != 0 ] && [ "$status" != 77 ]; then
    for f in controller0.out controller1.out controller2.out light.out boot.out wifi.out watch.out provision.out commission.out; do
      [ -f "$work/$f" ] && { echo "== $f"; tail -n 30 "$work/$f"; }
    done
    for f in controller0.log controller1.log controller2.log light.log; do
      [ -f "$work/$f" ] && { echo "== $f (last lines)"; tail -n 40 "$work/$f" | cut -c1-400; }
    done
    [ -f "$work/firmware.log" ] && { echo "== firmware.log (last lines)"; tail -n 60 "$work/firmware.log"; }
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$ns_lan" 2>/dev/null || skip "cannot make network namespaces here"
ip -n "$ns_lan" link set lo up

# The node scripts run from the work folder, beside a link to the pinned packages.
mkdir -p "$work/js"
cp "$here"/*.mjs "$work/js/"
ln -s "$matterjs/node_modules" "$work/js/node_modules"

# --- the device ---
passcode=20202021
discriminator=3840

start_light() {
  ip netns exec "$ns_dev" node "$work/js/light.mjs" --storage "$work/light" --interface dev0 \
    --passcode "$passcode" --discriminator "$discriminator" --trust-out "$work/identity" \
    <"$work/light.in" >>"$work/light.out" 2>>"$work/light.log" &
  device_pid=$!
  pids+=("$device_pid")
  local ready
  ready="$(grep -c "^LIGHT ready" "$work/light.out")"
  wait_for 300 sh -c "[ \$(grep -c '^LIGHT ready' '$work/light.out') -gt $ready ]" || fail "the light did not start"
}

boot_firmware() {
  ip netns exec "$ns_lan" "$host_tool" boot --firmware "$firmware" --log-file "$work/firmware.log" \
    --share "$work/link.sock" --matter-identity "$work/identity" -- --world "$work/world.json" \
    --nvm-image "$work/nvm.img" --keys-image "$work/keys.img" <"$work/shell-input" >>"$work/boot.out" 2>&1 &
  device_pid=$!
  pids+=("$device_pid")
  wait_for 100 test -S "$work/link.sock" || fail "the firmware's shared link did not appear"
  wait_for 50 ip -n "$ns_lan" link show lan0 >/dev/null 2>&1 || fail "the LAN's interface did not appear"
  ip netns exec "$ns_lan" sysctl -qw net.ipv6.conf.lan0.accept_dad=0
  ip -n "$ns_lan" link set lan0 mtu 1486 up
  timeout 30 "$host_tool" --port "$work/link.sock" wifi connect TamberLab --security open >>"$work/wifi.out" 2>&1 ||
    fail "wifi connect"
  wait_for 100 grep -q "IPv6 link-local addr" "$work/firmware.log" || fail "the device's IPv6 interface did not come up"
  # The host's view of the Matter device: switch, commissioning and fabric count as they change.
  "$host_tool" --port "$work/link.sock" matter watch >>"$work/watch.out" 2>&1 &
  pids+=($!)
}

# Opens the device's commissioning window as its host does; sets $manual.
host_commission() {
  timeout 30 "$host_tool" --port "$work/link.sock" matter commission >"$work/commission.out" 2>&1 ||
    fail "tamber-host matter commission"
  manual="$(sed -n 's/^Manual code: \([0-9-]*\)$/\1/p' "$work/commission.out" | tail -n 1)"
  [ -n "$manual" ] || fail "tamber-host matter commission printed no manual code"
}

stop_device() {
  # A power cut: nothing is said on the network, nothing more is written.
  kill -9 "$device_pid" 2>/dev/null
  wait "$device_pid" 2>/dev/null
  if [ "$device" = tamber ]; then
    wait_for 50 sh -c "! ip -n $ns_lan link show lan0 >/dev/null 2>&1" || true
    rm -f "$work/link.sock"
  fi
}

if [ "$device" = light ]; then
  ip netns add "$ns_dev" || fail "cannot make a second namespace"
  ip -n "$ns_dev" link set lo up
  ip link add lan0 netns "$ns_lan" type veth peer name dev0 netns "$ns_dev" || fail "cannot make a veth pair"
  ip netns exec "$ns_lan" sysctl -qw net.ipv6.conf.lan0.accept_dad=0
  ip netns exec "$ns_dev" sysctl -qw net.ipv6.conf.dev0.accept_dad=0
  ip -n "$ns_lan" link set lan0 up
  ip -n "$ns_dev" link set dev0 up
  mkfifo "$work/light.in"
  exec 5<>"$work/light.in"
  : >"$work/light.out"
  start_light
  manual="$(sed -n 's/^LIGHT ready manual=\([0-9]*\).*/\1/p' "$work/light.out" | head -n 1)"
  say "the matter.js light runs in its namespace, manual code $manual"
else
  timeout 120 "$host_tool" matter provision --test "$work/identity" --firmware "$firmware" -- \
    --nvm-image "$work/nvm.img" --keys-image "$work/keys.img" >"$work/provision.out" 2>&1 ||
    fail "tamber-host matter provision --test"
  for f in paa.pem cd-signer.pem cd.der; do [ -s "$work/identity/$f" ] || fail "provisioning wrote no $f"; done
  say "provisioned a test identity"
  cat >"$work/world.json" <<'EOF'
{"lan_tap": "lan0", "access_points": [{"ssid": "TamberLab", "security": "open", "channel": 6, "rssi": -40}]}
EOF
  mkfifo "$work/shell-input"
  exec 5<>"$work/shell-input"
  boot_firmware
  host_commission
  say "the co-processor joined the access point; its window is open, manual code $manual"
fi

# --- the controllers ---
start_controller() { # N LABEL FABRIC_ID [TRUST_DIR]
  mkfifo "$work/controller$1.in"
  ip netns exec "$ns_lan" node "$work/js/controller.mjs" --storage "$work/controller$1" --trust "${4:-$work/identity}" \
    --interface lan0 --label "$2" --fabric-id "$3" <"$work/controller$1.in" >"$work/controller$1.out" \
    2>"$work/controller$1.log" &
  pids+=($!)
  eval "exec $((6 + $1))>\"$work/controller$1.in\""
  wait_for 300 grep -q "^READY" "$work/controller$1.out" || fail "controller $1 did not start"
}

# Runs one controller step and waits (bounded by the step's own limit and this one) for its
# line; sets $result to what follows "OK STEP".
step() { # N STEP [ARGS...]
  local n="$1"; shift
  local out="$work/controller$n.out" before line
  before="$(wc -l <"$out")"
  echo "$*" >&$((6 + n))
  wait_for 1800 sh -c "tail -n +$((before + 1)) '$out' | grep -q -e '^OK $1\\b' -e '^FAIL $1\\b'" ||
    fail "controller $n: no answer to '$*'"
  line="$(tail -n +$((before + 1)) "$out" | grep -m 1 -e "^OK $1\\b" -e "^FAIL $1\\b")"
  echo "   controller $n: $line"
  if [ "${expect_refusal:-0}" = 1 ]; then
    case "$line" in
      "FAIL $1 "*PaaNotTrusted*) result="${line#FAIL $1 }"; return 0 ;;
      *) fail "controller $n: '$*' should have been refused for its PAA" ;;
    esac
  fi
  case "$line" in
    OK*) result="${line#OK $1}" ;;
    *) fail "controller $n: $*" ;;
  esac
}

field() { # NAME: a NAME=VALUE word of $result
  sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $result"
}

bench() { [ -n "${TAMBER_MATTER_BENCH:-}" ] && echo "$1 $2" >>"$TAMBER_MATTER_BENCH"; return 0; }

# Waits for the host to be told of the switch's state (the co-processor only).
host_saw() {
  [ "$device" = tamber ] || return 0
  wait_for 100 grep -q "^$1\$" "$work/watch.out" || fail "the host was not told '$1'"
  : >"$work/watch.out"
}

if [ "$device" = light ]; then
  # The harness's own check that attestation is enforced: a controller trusting another PAA
  # refuses the light.
  start_controller 0 wrong-paa 3 "$work/identity/wrong-paa"
  expect_refusal=1 step 0 commission "$manual"
  refusal="$result"
  step 0 quit
  say "a controller that does not trust the light's PAA refused it: $refusal"
fi
start_controller 1 tamber-test 1
step 1 commission "$manual"
bench commission_ms "$(field ms)"
say "commissioned (attestation findings accepted: $(field findings))"
step 1 read
step 1 subscribe
for command in on off toggle; do
  step 1 "$command"
  host_saw "switch $(field report)"
done
if [ -n "${TAMBER_MATTER_BENCH:-}" ]; then
  step 1 latency "${TAMBER_MATTER_BENCH_INVOKES:-25}"
  bench invoke_median_ms "$(field median_ms)"
fi

# The device restarts with what it stored; the controller finds it again on its fabric.
stop_device
if [ "$device" = light ]; then start_light; else boot_firmware; fi
step 1 reconnect
bench reconnect_ms "$(field ms)"
step 1 toggle
host_saw "switch $(field report)"
say "the device restarted; the fabric survived and the CASE session was resumed"

# A second controller, through an enhanced commissioning window the first one opens.
step 1 open-window
second_manual="$(field manual)"
start_controller 2 second-admin 2
step 2 commission "$second_manual"
step 2 read
step 1 fabrics
[ "$(field count)" = 2 ] || fail "the device has $(field count) fabrics, not 2"
say "two fabrics"

step 1 remove-fabric second-admin
step 2 unreachable
step 1 fabrics
[ "$(field count)" = 1 ] || fail "the device has $(field count) fabrics after the removal, not 1"
say "the second fabric is removed"

# A factory reset: the first fabric goes too, and the device can be commissioned afresh.
if [ "$device" = light ]; then
  echo reset >&5
  wait_for 300 grep -q "^LIGHT reset" "$work/light.out" || fail "the light did not reset"
else
  timeout 30 "$host_tool" --port "$work/link.sock" matter reset >>"$work/wifi.out" 2>&1 || fail "tamber-host matter reset"
  host_saw "fabrics 0"
fi
step 1 unreachable
[ "$device" = tamber ] && host_commission
step 1 commission "$manual"
step 1 fabrics
[ "$(field count)" = 1 ] || fail "the device has $(field count) fabrics after the reset and a new commissioning, not 1"
say "factory reset: the old fabric was gone and the device was commissioned afresh"

step 2 quit
step 1 quit
echo "PASSED"
