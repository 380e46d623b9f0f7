#!/bin/bash
# ./tamber itself, on a copy of the script in a scratch tree whose build, package and fuzzer
# tools are stand-ins: `host` prints only the host tool's output on standard output (the build's
# on standard error, and nothing of a build with nothing to do); packages are installed in one
# apt transaction, the index updated only when apt does not know one; `fuzz` keeps libFuzzer's
# artifacts out of the working tree.
#
#   tamber_script_test.sh PATH_TO_TAMBER
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fails=0
check() { # what condition...
  local what="$1"; shift
  if ! "$@"; then echo "FAIL: $what" >&2; fails=$((fails + 1)); fi
}

repo="$work/repo" bin="$work/bin"
mkdir -p "$repo/build/default/tools/tamber_host" "$repo/build/fuzz/fuzz" "$bin"
cp "$1" "$repo/tamber"
touch "$repo/build/default/build.ninja" "$repo/build/fuzz/build.ninja"
printf '#!/bin/sh\necho "tamber-host $*"\n' > "$repo/build/default/tools/tamber_host/tamber-host"
printf '#!/bin/sh\necho "fuzzer $*"\n' > "$repo/build/fuzz/fuzz/demo_fuzz"
printf 'seeds=%s\ndict=\n' "$work/seeds" > "$repo/build/fuzz/fuzz/demo_fuzz.inputs"

# cmake: STUB_BUILD says what the build does (noop, rebuild, fail).
cat > "$bin/cmake" <<'STUB'
#!/bin/bash
[ "$1" = --build ] || exit 0
echo "[0/2] Re-checking globbed directories..."
case "${STUB_BUILD:-noop}" in
  noop) echo "ninja: no work to do." ;;
  rebuild) echo "[1/2] Building CXX object tools/tamber_host/main.cpp.o"; echo "[2/2] Linking CXX executable tamber-host" ;;
  fail) echo "FAILED: tools/tamber_host/main.cpp.o"; echo "main.cpp:1: error: expected ';'"; exit 1 ;;
esac
STUB
# dpkg-query knows the packages listed in $work/installed.
cat > "$bin/dpkg-query" <<STUB
#!/bin/bash
shift 2
for p in "\$@"; do grep -qx -- "\$p" "$work/installed" && echo "\$p install ok installed"; done
exit 0
STUB
# apt-get logs its calls; an install fails until an update ran when $work/stale exists.
cat > "$bin/apt-get" <<STUB
#!/bin/bash
echo "\$*" >> "$work/apt.log"
case " \$* " in
  *" update "*) rm -f "$work/stale" ;;
  *" install "*) [ ! -e "$work/stale" ] || exit 100 ;;
esac
STUB
printf '#!/bin/sh\ncat >/dev/null\n' > "$bin/debconf-set-selections"
printf '#!/bin/sh\nexec "$@"\n' > "$bin/sudo"
chmod +x "$bin"/* "$repo/tamber" "$repo/build/default/tools/tamber_host/tamber-host" "$repo/build/fuzz/fuzz/demo_fuzz"
export PATH="$bin:$PATH"

# --- ./tamber host: standard output is the host tool's alone ---
for build in noop rebuild fail; do
  status=0
  STUB_BUILD=$build "$repo/tamber" host --help >"$work/out" 2>"$work/err" || status=$?
  case $build in
    noop)
      check "host: output piped on as the tool printed it" [ "$(cat "$work/out")" = "tamber-host --help" ]
      check "host: a build with nothing to do is silent" [ ! -s "$work/err" ] ;;
    rebuild)
      check "host: output after a rebuild is the tool's alone" [ "$(cat "$work/out")" = "tamber-host --help" ]
      check "host: a rebuild is shown on standard error" grep -q "Linking CXX executable tamber-host" "$work/err"
      check "host: the glob check is not" bash -c "! grep -q 'Re-checking' '$work/err'" ;;
    fail)
      check "host: a failed build fails" [ $status -ne 0 ]
      check "host: the tool does not run after a failed build" [ ! -s "$work/out" ]
      check "host: the failure is shown" grep -q "error: expected" "$work/err" ;;
  esac
done

# --- packages ---
packages_of() { sed -n 's/^base_packages+\{0,1\}=(\([^)]*\)).*/\1/p; s/^fuzz_packages=(\([^)]*\)).*/\1/p' "$repo/tamber" | tr ' ' '\n' | grep .; }
packages_of > "$work/all"
check "packages: the script's lists were read" [ "$(wc -l < "$work/all")" -gt 10 ]

cp "$work/all" "$work/installed"
: > "$work/apt.log"
"$repo/tamber" build --fuzz >/dev/null 2>&1
check "packages: nothing installed when nothing is missing" [ ! -s "$work/apt.log" ]

grep -vx -e cmake -e clang "$work/all" > "$work/installed"
: > "$work/apt.log"
"$repo/tamber" build --fuzz >/dev/null 2>&1
check "packages: one install of what is missing, base and fuzzing together, no index update" \
  [ "$(cat "$work/apt.log")" = "install -y -qq cmake clang" ]

touch "$work/stale"
: > "$work/apt.log"
"$repo/tamber" build --fuzz >/dev/null 2>&1
check "packages: an index that does not know them is updated once, then the install" \
  [ "$(tr '\n' '|' < "$work/apt.log")" = "install -y -qq cmake clang|update -qq|install -y -qq cmake clang|" ]

# --- fuzz: artifacts under build/fuzz/artifacts/NAME ---
cp "$work/all" "$work/installed"
mkdir -p "$work/seeds"
(cd "$work" && "$repo/tamber" fuzz demo_fuzz 5 >"$work/out" 2>/dev/null)
check "fuzz: artifacts kept under build/fuzz/artifacts/NAME/" grep -q -- "-artifact_prefix=build/fuzz/artifacts/demo_fuzz/ " "$work/out"
check "fuzz: their folder exists" [ -d "$repo/build/fuzz/artifacts/demo_fuzz" ]

[ $fails -eq 0 ] && echo ok
exit $((fails > 0))
