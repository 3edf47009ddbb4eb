#!/usr/bin/env bash
# Runs a command in a private mount namespace in which the system's copies of
# the engine's native libraries cannot be loaded (each is covered by an empty
# file), so that a wheel that still depends on one of them fails to import.
#
#   scripts/without_system_libs.sh COMMAND [ARGS...]
#
# Exits 77 without running the command when this machine refuses mount
# namespaces (not root, or a container that forbids them).
# OpenSSL's libcrypto is not covered: the interpreter's own ssl and hashlib
# need it, and the extension carries a private static copy. git links the
# system's PCRE2 too: it is given a private copy, reached only through a
# wrapper that comes first on PATH, so that the tests that run git still can
# while the engine cannot load that copy.
set -euo pipefail
if [[ ${1:-} != --inside ]]; then
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "without_system_libs: mount namespaces are not available here" >&2
    exit 77
  fi
  exec unshare --mount --propagation private "$0" --inside "$@"
fi
shift
# The private copy of PCRE2 that git (and mount, which masks it) may use,
# kept in the build tree and remade each time.
private=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/private-libs
rm -rf "$private"
mkdir -p "$private"
for tool in git mount; do
  command -v "$tool" >/dev/null && ldd "$(command -v "$tool")" | awk '/libpcre2/ { print $3 }'
done | sort -u | xargs -r cp -t "$private"
if real_git=$(command -v git); then
  printf '#!/bin/sh\nLD_LIBRARY_PATH=%s${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} exec %s "$@"\n' \
    "$private" "$real_git" >"$private/git"
  chmod +x "$private/git"
  export PATH=$private:$PATH
fi
masked=()
for pattern in 'libhs*.so*' 'libtbb*.so*' 'libyaml*.so*' 'libsimdjson*.so*' 'libsodium*.so*' \
  'libpcre2*.so*'; do
  while IFS= read -r -d '' file; do
    real=$(readlink -f "$file")
    [[ -f $real ]] || continue
    LD_LIBRARY_PATH=$private mount --bind /dev/null "$real"
    masked+=("$real")
  done < <(find /lib /usr/lib /usr/local/lib -name "$pattern" -print0 2>/dev/null)
done
echo "without_system_libs: masked ${#masked[@]} library files" >&2
exec "$@"
