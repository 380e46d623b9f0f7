#!/bin/sh
# Fetches lwIP's Debian source package into a cache outside the source tree, checks it and
# unpacks it once; prints the unpacked tree's path. Later runs reuse the cache (each checks the
# files again and downloads nothing).
#
#   third_party/lwip/fetch.sh CACHE_DIR
#
# The machine's own apt configuration is left alone: a source list of our own (Debian's
# bookworm, signed by Debian's archive keyring) and lists of our own live in the cache. apt
# checks the package's .dsc against the signed index and the files against the .dsc; the .dsc is
# also pinned here by its SHA-256, and every file is checked against the .dsc before unpacking.
set -eu

VERSION="2.1.3+dfsg1-2"
UPSTREAM="2.1.3+dfsg1"
DSC_SHA256="8d8f944db8e6d542fc2d6f01559078fb1b5dda71651c67ee5fa3571ed1342c50"
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

cache="${1:?usage: fetch.sh CACHE_DIR}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
tree="$cache/lwip-$VERSION"
dsc="$cache/lwip_$VERSION.dsc"

fail() { echo "lwip fetch: $*" >&2; exit 1; }

# The .dsc's Checksums-Sha256 lines: "sum size name".
check_files() {
  [ -f "$dsc" ] || return 1
  echo "$DSC_SHA256  $dsc" | sha256sum --quiet -c - >/dev/null 2>&1 || return 1
  sums=$(awk '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && NF == 3 {print $1 "  " $3}' "$dsc")
  [ -n "$sums" ] || return 1
  (cd "$cache" && echo "$sums" | sha256sum --quiet -c - >/dev/null 2>&1)
}

exec 9>"$cache/.lock"
flock 9 # one fetch at a time (parallel configures share the cache)

if [ -f "$tree/.tamber-unpacked" ] && check_files; then
  echo "$tree"
  exit 0
fi

for tool in apt-get dpkg-source sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (./tamber installs it: apt-get install dpkg-dev apt)"
done
[ -f "$KEYRING" ] || fail "$KEYRING is missing (apt-get install debian-archive-keyring)"

if ! check_files; then
  apt="$cache/apt"
  mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial"
  : > "$apt/sources.list"
  cat > "$apt/sources/debian-src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: $KEYRING
SOURCES
  set -- -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources" \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User="$(id -un)" -q
  echo "lwip fetch: downloading Debian's source package lwip $VERSION into $cache" >&2
  apt-get "$@" update >&2 || fail "apt-get update failed (is the network reachable?)"
  rm -f "$dsc"
  (cd "$cache" && apt-get "$@" source --download-only "lwip=$VERSION" >&2) || fail "apt-get source failed"
  check_files || fail "the downloaded files do not match the pinned lwip_$VERSION.dsc and its checksums"
fi

rm -rf "$tree" "$tree.new"
# Checked above (the .dsc by its pinned hash, the archives by the .dsc's): dpkg-source's own check
# would only add a warning that the maintainer's signature key is not installed.
dpkg-source --no-check -x "$dsc" "$tree.new" >/dev/null || fail "dpkg-source could not unpack $dsc"
[ -f "$tree.new/src/include/lwip/opt.h" ] || fail "the unpacked tree has no src/include/lwip/opt.h"
touch "$tree.new/.tamber-unpacked"
mv "$tree.new" "$tree"
echo "$tree"
