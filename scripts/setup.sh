#!/usr/bin/env bash
# Installs everything Tarvex needs to build and test, and builds it into the
# project's virtual environment (.venv). Safe to run again: each step is quick
# when its work is already done.
#
#   scripts/setup.sh            # system packages, .venv, the engine with its test tools
#
# Environment: PYTHON (default python3) picks the interpreter for .venv.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# --- system packages (Debian/Ubuntu): install only what is missing ---
packages=(g++ libvectorscan-dev libtbb-dev libssl-dev libyaml-dev libsimdjson-dev libgtest-dev
  libsodium-dev clang-format)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# --- the project's virtual environment ---
python=${PYTHON:-python3}
if [[ ! -x .venv/bin/python ]]; then
  "$python" -m venv .venv
fi
pip=(.venv/bin/python -m pip --disable-pip-version-check -q)
# Build tools live in the venv so that rebuilds reuse build/wheel without an
# isolated build environment (CMake >= 3.26 for the stable-ABI module support).
if ! .venv/bin/python -c 'import scikit_build_core, cmake, ninja' 2>/dev/null; then
  "${pip[@]}" install 'scikit-build-core>=0.10' 'cmake>=3.26' ninja
fi
# The engine and the tarvex command, with the test tools (extra "test").
# build/wheel keeps CMake's build tree, so a rebuild only compiles what changed.
"${pip[@]}" install --no-build-isolation ".[test]"
