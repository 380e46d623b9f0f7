#!/usr/bin/env bash
# The real-controller figures, side by side in one run under the same matter.js controller: the
# co-processor and the matter.js reference light (tests/interop/light.mjs). For each: the time
# to commission (discovery, PASE, attestation, certificates, CASE), the time to reconnect after
# the device restarted (the controller's first read on a resumed CASE session), and the On/Off
# invoke latency (median of N toggles, invoke to response). Each device runs the whole
# real-controller test (matter_controller_test.sh) in its bench mode.
#
#   matter_bench.sh TAMBER_SCRIPT TAMBER_FIRMWARE TAMBER_HOST [INVOKES]
#
# A device whose test skips (no root, no /dev/net/tun, no matter.js, or the co-processor's
# commissioning not complete yet) gets its reason in the table instead of figures. Exit status 1
# when a device's run failed.
set -uo pipefail
tamber_script="$1" firmware="$2" host_tool="$3" invokes="${4:-25}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d /tmp/tamber-matter-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

status=0
rows=()
run() { # NAME DEVICE ARGS...
  local name="$1"; shift
  local figures="$work/$2.figures" output="$work/$2.out" code
  TAMBER_MATTER_BENCH="$figures" TAMBER_MATTER_BENCH_INVOKES="$invokes" \
    bash "$here/matter_controller_test.sh" "$@" >"$output" 2>&1
  code=$?
  if [ "$code" = 77 ]; then
    rows+=("$(printf '%-22s %s' "$name" "$(grep -m 1 '^SKIPPED:' "$output")")")
  elif [ "$code" != 0 ]; then
    rows+=("$(printf '%-22s FAILED (its output follows the table)' "$name")")
    failed+=("$output")
    status=1
  else
    figure() { awk -v n="$1" '$1 == n {print $2}' "$figures"; }
    rows+=("$(printf '%-22s %12s ms %12s ms %14s ms' "$name" "$(figure commission_ms)" "$(figure reconnect_ms)" \
      "$(figure invoke_median_ms)")")
  fi
}
failed=()
run "matter.js light" light "$tamber_script"
run "Tamber co-processor" tamber "$tamber_script" "$firmware" "$host_tool"

printf '%-22s %15s %15s %17s\n' "device" "commission" "reconnect" "invoke (median)"
printf '%s\n' "${rows[@]}"
echo "(invoke: On/Off Toggle, invoke to response, the median of $invokes)"
for f in "${failed[@]}"; do
  echo "== $f"
  grep -v '^20[0-9][0-9]-' "$f" | tail -n 40
done
exit $status
