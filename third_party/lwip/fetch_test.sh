#!/bin/bash
# fetch.sh against a mirror of our own (a file:// copy of the package) that only the source
# lists name, as a machine's apt configuration would: the one-line and the deb822 form, a
# security suite listed first, TAMBER_DEBIAN_MIRROR over both; a file that does not match the
# pinned .dsc is refused.
#
#   fetch_test.sh FETCH_SH PACKAGE_DIR   (PACKAGE_DIR: where the build's fetch put the package)
set -euo pipefail
fetch="$1" package="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

mirror="$work/mirror"
mkdir -p "$mirror/pool/main/l/lwip" "$work/etc/sources.list.d"
cp "$package"/lwip_*.dsc "$package"/lwip_*.tar.* "$mirror/pool/main/l/lwip/"
chmod -R a+rX "$mirror"
cat > "$work/apt.conf" <<CONF
Dir::Etc::sourcelist "$work/etc/sources.list";
Dir::Etc::sourceparts "$work/etc/sources.list.d";
CONF
export APT_CONFIG="$work/apt.conf"

run() { # name: fetches into a new cache, checks the tree
  local cache="$work/cache-$1"
  local tree
  tree="$(sh "$fetch" "$cache" 2>"$work/$1.log")" || { cat "$work/$1.log" >&2; fail "$1: fetch failed"; }
  [ -f "$tree/src/include/lwip/opt.h" ] || fail "$1: no lwIP tree"
  grep -q "from file://$mirror " "$work/$1.log" || { cat "$work/$1.log" >&2; fail "$1: not from the configured mirror"; }
}

echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file://$mirror bookworm main" \
  > "$work/etc/sources.list"
run one-line

: > "$work/etc/sources.list"
cat > "$work/etc/sources.list.d/debian.sources" <<SOURCES
Types: deb
URIs: http://security.invalid/debian-security
Suites: bookworm-security
Components: main

# a comment between paragraphs
Types: deb deb-src
URIs: file://$mirror/
Suites: bookworm bookworm-updates
Components: main
SOURCES
run deb822

: > "$work/etc/sources.list.d/debian.sources"
TAMBER_DEBIAN_MIRROR="file://$mirror" run override
unset TAMBER_DEBIAN_MIRROR

# No Debian archive at all: said so, nothing downloaded.
if sh "$fetch" "$work/cache-none" 2>"$work/none.log"; then fail "fetched without a mirror"; fi
grep -q "no Debian archive" "$work/none.log" || fail "no reason given without a mirror"

# A tampered archive is refused.
echo "deb file://$mirror trixie main" > "$work/etc/sources.list"
printf 'x' >> "$mirror"/pool/main/l/lwip/lwip_*.debian.tar.xz
if sh "$fetch" "$work/cache-bad" 2>"$work/bad.log"; then fail "a tampered archive was taken"; fi
[ ! -d "$work/cache-bad/lwip-2.1.3+dfsg1-2" ] || fail "a tampered archive was unpacked"
echo "ok"
