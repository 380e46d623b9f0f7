#!/bin/sh
# Makes Matter's own copy of Debian's static Mbed TLS libraries, as firmware code.
#   mbedtls_copy.sh OUT_DIR ALLOC_SYMS FIRMWARE_SYMS ARCHIVE...
# Each archive becomes OUT_DIR/libmatter_NAME.a with every symbol it defines prefixed by
# "matter_" and its calls to the allocator routed to the firmware heap (ALLOC_SYMS), the way
# cmake/firmware-cc treats firmware objects. OUT_DIR/callers.syms is FIRMWARE_SYMS plus the
# same prefixes: the launcher's list for the sources that call this copy.
set -eu
out="$1"; alloc="$2"; firmware="$3"; shift 3
mkdir -p "$out"
prefixes="$out/prefixes.syms.tmp"
nm -g --defined-only "$@" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u | awk '{ print $1, "matter_" $1 }' >"$prefixes"
if [ ! -s "$prefixes" ]; then
  echo "mbedtls_copy.sh: no symbols found in $*" >&2
  exit 1
fi
cat "$alloc" "$prefixes" >"$out/library.syms.tmp"
for archive in "$@"; do
  name=$(basename "$archive" .a)
  objcopy --redefine-syms="$out/library.syms.tmp" "$archive" "$out/libmatter_${name#lib}.a.tmp"
  ranlib "$out/libmatter_${name#lib}.a.tmp"
  mv "$out/libmatter_${name#lib}.a.tmp" "$out/libmatter_${name#lib}.a"
done
cat "$firmware" "$prefixes" >"$out/callers.syms.tmp"
mv "$out/callers.syms.tmp" "$out/callers.syms"
rm -f "$prefixes" "$out/library.syms.tmp"
