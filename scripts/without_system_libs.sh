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
# need it, and the extension carries a private static copy. Nor is PCRE2:
# grep, git and qemu load the system's copy, and the tests run them; the test
# command checks instead that the wheel's extension maps the copy it carries.
set -euo pipefail
if [[ ${1:-} != --inside ]]; then
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "without_system_libs: mount namespaces are not available here" >&2
    exit 77
  fi
  exec unshare --mount --propagation private "$0" --inside "$@"
fi
shift
masked=()
for pattern in 'libhs*.so*' 'libtbb*.so*' 'libyaml*.so*' 'libsimdjson*.so*' 'libsodium*.so*'; do
  while IFS= read -r -d '' file; do
    real=$(readlink -f "$file")
    [[ -f $real ]] || continue
    mount --bind /dev/null "$real"
    masked+=("$real")
  done < <(find /lib /usr/lib /usr/local/lib -name "$pattern" -print0 2>/dev/null)
done
echo "without_system_libs: masked ${#masked[@]} library files" >&2
exec "$@"
