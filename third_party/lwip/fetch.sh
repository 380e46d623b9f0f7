#!/bin/sh
# Fetches lwIP's Debian source package into a cache outside the source tree, checks it and
# unpacks it once; prints the unpacked tree's path. Later runs reuse the cache (each checks the
# files again and downloads nothing).
#
#   third_party/lwip/fetch.sh CACHE_DIR
#
# The files come from the Debian mirror the machine's apt already uses (the first Debian
# archive of its source lists; TAMBER_DEBIAN_MIRROR=URI names another), through apt's own
# downloader, so a local mirror, a proxy or a mirror's credentials configured for apt work here
# too. Nothing of the machine's apt state is touched: no source list, no index, no cache. The
# .dsc is pinned here by its SHA-256, and every other file is checked against the .dsc before
# unpacking, so no archive index is needed to trust them.
set -eu

VERSION="2.1.3+dfsg1-2"
DSC_SHA256="8d8f944db8e6d542fc2d6f01559078fb1b5dda71651c67ee5fa3571ed1342c50"
POOL="pool/main/l/lwip"
APT_HELPER=/usr/lib/apt/apt-helper

cache="${1:?usage: fetch.sh CACHE_DIR}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
tree="$cache/lwip-$VERSION"
dsc="$cache/lwip_$VERSION.dsc"

fail() { echo "lwip fetch: $*" >&2; exit 1; }

# The .dsc's Checksums-Sha256 lines: "sum size name".
dsc_files() { awk '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && NF == 3 {print $1, $3}' "$dsc"; }

dsc_ok() { [ -f "$dsc" ] && echo "$DSC_SHA256  $dsc" | sha256sum --quiet -c - >/dev/null 2>&1; }

check_files() {
  dsc_ok || return 1
  sums=$(dsc_files | awk '{print $1 "  " $2}')
  [ -n "$sums" ] || return 1
  (cd "$cache" && echo "$sums" | sha256sum --quiet -c - >/dev/null 2>&1)
}

# The URI of the first Debian archive in the machine's source lists (one-line and deb822 forms,
# where apt-config says they are): an entry of a release suite (bookworm, trixie, stable...),
# not of its security, updates or backports suites.
debian_mirror() {
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  for f in "${list:-/etc/apt/sources.list}" "${parts:-/etc/apt/sources.list.d/}"*.list \
    "${parts:-/etc/apt/sources.list.d/}"*.sources; do
    [ -f "$f" ] || continue
    case "$f" in
      *.sources) awk '
          function flush() { if (types ~ /(^| )deb( |$)/ && enabled != "no") for (i = 1; i <= n; i++) print uris[i], suites
                             types = ""; enabled = ""; suites = ""; n = 0 }
          /^[ \t]*#/ { next }
          /^[ \t]*$/ { flush(); next }
          tolower($1) == "types:" { $1 = ""; types = $0 " " }
          tolower($1) == "enabled:" { enabled = tolower($2) }
          tolower($1) == "uris:" { for (i = 2; i <= NF; i++) uris[++n] = $i }
          tolower($1) == "suites:" { $1 = ""; suites = $0 }
          END { flush() }' "$f" ;;
      *) awk '$1 == "deb" || $1 == "deb-src" {
            i = 2; if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
            print $i, $(i + 1) }' "$f" ;;
    esac
  done | awk '{ for (i = 2; i <= NF; i++)
                  if ($i ~ /^(buster|bullseye|bookworm|trixie|forky|sid|oldstable|stable|testing|unstable)$/) {
                    print $1; exit } }'
}

exec 9>"$cache/.lock"
flock 9 # one fetch at a time (parallel configures share the cache)

if [ -f "$tree/.tamber-unpacked" ] && check_files; then
  echo "$tree"
  exit 0
fi

for tool in apt-config dpkg-source sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (./tamber installs it: apt-get install dpkg-dev apt)"
done
[ -x "$APT_HELPER" ] || fail "$APT_HELPER is missing (apt-get install apt)"

if ! check_files; then
  mirror="${TAMBER_DEBIAN_MIRROR:-$(debian_mirror)}"
  [ -n "$mirror" ] || fail "no Debian archive in this machine's apt sources; name one with TAMBER_DEBIAN_MIRROR=URI"
  mirror="${mirror%/}"
  echo "lwip fetch: downloading Debian's source package lwip $VERSION from $mirror into $cache" >&2
  # apt's downloader: it drops privileges to _apt, which must be able to write the files.
  partial="$cache/partial"
  rm -rf "$partial"
  mkdir -p "$partial"
  chmod 0777 "$partial"
  get() { # name sha256
    "$APT_HELPER" -q download-file "$mirror/$POOL/$1" "$partial/$1" "SHA256:$2" >&2 &&
      mv "$partial/$1" "$cache/$1"
  }
  get "lwip_$VERSION.dsc" "$DSC_SHA256" || fail "could not download lwip_$VERSION.dsc from $mirror"
  dsc_files | while read -r sum name; do
    get "$name" "$sum" || fail "could not download $name from $mirror"
  done
  rm -rf "$partial"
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
