# shellcheck shell=bash
# What the tests with real network traffic share (sourced): how they skip and fail, and their
# bounded waits.

# Exit status 77 is CTest's SKIP_RETURN_CODE; the reason goes to standard output.
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}
say() { echo "-- $*"; }

# Waits for a condition, at most $1 tenths of a second.
wait_for() {
  local tenths="$1"; shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
