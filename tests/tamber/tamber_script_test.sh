#!/bin/bash
# ./tamber itself, on a copy of the script in a scratch tree whose build, package and fuzzer
# tools are stand-ins: `host` prints only the host tool's output on standard output (the build's
# on standard error, and nothing of a build with nothing to do); packages are installed in one
# apt transaction, the index updated only when apt does not know one; `fuzz` keeps libFuzzer's
# artifacts out of the working tree; `matterjs` installs the pinned node packages into the cache
# once per lock (npm a stand-in too).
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

# --- matterjs: npm ci into the cache, once per lock; a failure says what happened ---
mkdir -p "$repo/tests/interop"
echo '{"name": "demo"}' > "$repo/tests/interop/package.json"
echo '{"lockfileVersion": 3, "v": 1}' > "$repo/tests/interop/package-lock.json"
printf '#!/bin/sh\n[ "$1" = -e ] && exit "${STUB_NODE_OLD:-0}"\necho v20.19.0\n' > "$bin/node"
# npm ci --prefix DIR ...: logs its calls; STUB_NPM=fail is a registry out of reach.
cat > "$bin/npm" <<STUB
#!/bin/bash
echo "\$*" >> "$work/npm.log"
[ "\${STUB_NPM:-ok}" = fail ] && { echo "npm error network request failed, reason: getaddrinfo EAI_AGAIN" >&2; exit 1; }
mkdir -p "\$3/node_modules/@matter/main"
STUB
chmod +x "$bin/node" "$bin/npm"
export TAMBER_CACHE_DIR="$work/cache"
: > "$work/npm.log"
dir1="$("$repo/tamber" matterjs 2>/dev/null)"
check "matterjs: installed into the cache, named after the lock" \
  [ "$dir1" = "$work/cache/matterjs-$(sha256sum "$repo/tests/interop/package-lock.json" | cut -c1-16)" ]
check "matterjs: with npm ci from the committed lock" \
  bash -c "grep -q '^ci --prefix ' '$work/npm.log' && cmp -s '$repo/tests/interop/package-lock.json' '$dir1/package-lock.json'"
check "matterjs: the packages are in place" [ -d "$dir1/node_modules/@matter/main" ]
"$repo/tamber" matterjs >/dev/null 2>&1
check "matterjs: reused while the lock is unchanged" [ "$(wc -l < "$work/npm.log")" = 1 ]
echo '{"lockfileVersion": 3, "v": 2}' > "$repo/tests/interop/package-lock.json"
dir2="$("$repo/tamber" matterjs 2>/dev/null)"
check "matterjs: a changed lock installs anew beside the old" \
  bash -c "[ '$dir2' != '$dir1' ] && [ -d '$dir2/node_modules' ] && [ \$(wc -l < '$work/npm.log') = 2 ]"
echo '{"lockfileVersion": 3, "v": 3}' > "$repo/tests/interop/package-lock.json"
status=0
STUB_NPM=fail "$repo/tamber" matterjs >"$work/out" 2>"$work/err" || status=$?
check "matterjs: offline fails" [ $status -ne 0 ]
check "matterjs: and prints no folder" [ ! -s "$work/out" ]
check "matterjs: and says why, with npm's own words" \
  bash -c "grep -q 'npm ci could not install matter.js' '$work/err' && grep -q 'EAI_AGAIN' '$work/err'"
check "matterjs: and leaves no half-installed folder" bash -c "! ls -d '$work/cache'/matterjs-*.partial 2>/dev/null"
status=0
STUB_NODE_OLD=1 "$repo/tamber" matterjs >/dev/null 2>"$work/err" || status=$?
check "matterjs: a node too old is refused, saying so" \
  bash -c "[ $status -ne 0 ] && grep -q 'needs node 20.19 or later' '$work/err'"
unset TAMBER_CACHE_DIR

[ $fails -eq 0 ] && echo ok
exit $((fails > 0))
