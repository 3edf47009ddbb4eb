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
# clang-16 with libclang-rt-16-dev: libFuzzer and the sanitizers for the fuzz
# targets (scripts/fuzz.sh); Debian 12's default Clang 14 cannot compile the
# core against libstdc++ 12.
packages=(g++ libvectorscan-dev libtbb-dev libssl-dev libyaml-dev libsimdjson-dev libgtest-dev
  libsodium-dev libpcre2-dev clang-format clang-16 libclang-rt-16-dev chromium)
# qemu's user mode runs the tests that emulate older x86-64 processors.
[[ $(uname -m) == x86_64 ]] && packages+=(qemu-user)
# A Java runtime for the Spark tests (tarvex[spark]); any installed one will do.
if ! command -v java >/dev/null; then
  packages+=(default-jre-headless)
fi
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
# The engine and the tarvex command, with the test tools (extra "test"), the
# request-path guards' frameworks and the Spark and Dask extras that the
# integration tests drive (extra "test-integration").
# build/wheel-static keeps CMake's build tree, so a rebuild only compiles what changed.
# The build is the one the self-contained wheel is made from (libcrypto and
# libyaml linked in, scripts/build_wheel.sh), so that what the tests import
# is what ships and the wheel step rebuilds nothing.
"${pip[@]}" install --no-build-isolation -C cmake.define.TARVEX_STATIC_DEPS=ON \
  -C 'build-dir=build/wheel-static/{wheel_tag}' ".[test-integration]"
