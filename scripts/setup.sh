#!/usr/bin/env bash
# Installs what a Tarvex command needs and builds the engine into the
# project's virtual environment (.venv). Safe to run again: a run that finds
# everything in place changes nothing and takes about a second.
#
#   scripts/setup.sh            # the engine and the tarvex command (scripts/run_examples.sh)
#   scripts/setup.sh --test     # that, and everything the test command drives
#   scripts/setup.sh --bench    # that, and what the benchmarks compare against (ripgrep, wrk,
#                               # the detection peers)
#
# What it relies on: a Debian or Ubuntu machine (packages come from apt-get,
# as root or through sudo, and only the missing ones are installed) and a
# CPython 3.10 or later (PYTHON, default python3). Nothing left behind by an
# earlier run (pip's cache, /tmp, the system's site-packages) is needed: the
# engine is built without build isolation so that rebuilds reuse its CMake
# tree, and it is the only thing built that way; every third-party package is
# installed as pip installs it anywhere, from a wheel or in its own isolated
# build environment.
#
# Exit status 2: something this script cannot do itself (no apt-get, no root
# and no sudo, no network to a registry); the message says what to do.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

profile=engine
case ${1:-} in
  "") ;;
  --test) profile=test ;;
  --bench) profile=bench ;;
  *)
    echo "usage: scripts/setup.sh [--test | --bench]" >&2
    exit 2
    ;;
esac
say() { echo "setup: $*" >&2; }
fail() {
  say "$*"
  exit 2
}

python=${PYTHON:-python3}
command -v "$python" >/dev/null || fail "no $python on PATH: install CPython 3.10 or later, or set PYTHON"
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
"$python" -c 'import sys; sys.exit(sys.version_info < (3, 10))' ||
  fail "$python is CPython $version; Tarvex needs 3.10 or later (set PYTHON)"

# --- system packages (Debian/Ubuntu): install only what is missing ---
# What building the engine needs: a C++20 compiler and the native libraries.
packages=(g++ libvectorscan-dev libtbb-dev libssl-dev libyaml-dev libsimdjson-dev libsodium-dev
  libpcre2-dev libutf8proc-dev)
# A distribution's own Python keeps its headers and venv in packages of their
# own (python3.11-dev, python3.11-venv); pyenv's and python.org's carry both.
if ! "$python" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))'; then
  packages+=("python$version-dev")
fi
if ! "$python" -c 'import ensurepip, venv' 2>/dev/null; then
  packages+=("python$version-venv")
fi
if [[ $profile == test || $profile == bench ]]; then
  # GoogleTest and clang-format for the C++ tests and the source check;
  # clang-16 with libclang-rt-16-dev: libFuzzer and the sanitizers for the
  # fuzz targets (Debian 12's default Clang 14 cannot compile the core against
  # libstdc++ 12); Chromium for the browser tests.
  packages+=(libgtest-dev clang-format clang-16 libclang-rt-16-dev chromium)
  # PostgreSQL (started by the hub's tests as an unprivileged user; the
  # package's own cluster is left alone) and libpq for psycopg.
  packages+=(postgresql libpq5)
  # qemu's user mode runs the tests that emulate older x86-64 processors.
  [[ $(uname -m) == x86_64 ]] && packages+=(qemu-user)
  # strace records the system calls the trail's crash test replays.
  packages+=(strace)
  # A Java runtime for the Spark tests; any installed one will do.
  command -v java >/dev/null || packages+=(default-jre-headless)
fi
# ripgrep: the reference the scan and custom-rule benchmarks time beside ours;
# wrk: the HTTP load generator of the middleware's throughput benchmark.
[[ $profile == bench ]] && packages+=(ripgrep wrk)
if command -v dpkg-query >/dev/null; then
  missing=()
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if ((${#missing[@]})); then
    command -v apt-get >/dev/null ||
      fail "missing Debian packages and no apt-get to install them: ${missing[*]}"
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then
      command -v sudo >/dev/null ||
        fail "missing Debian packages; as root, run: apt-get install ${missing[*]}"
      sudo=(sudo)
    fi
    say "installing ${missing[*]} (apt-get)"
    apt_log=$(mktemp)
    trap 'rm -f "$apt_log"' EXIT
    if ! { "${sudo[@]}" apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"; } >"$apt_log" 2>&1; then
      cat "$apt_log" >&2
      fail "apt-get could not install: ${missing[*]} (no network to the package mirror, or no such package here?)"
    fi
  fi
else
  # Not Debian: the build names the first native library it cannot find;
  # these are the Debian names of what it needs.
  say "no dpkg here; the build needs the equivalents of: ${packages[*]}"
fi

# --- the project's virtual environment ---
# A .venv made by another Python (an upgrade, or PYTHON changed) or broken is
# made anew rather than half-used.
if [[ -e .venv ]]; then
  venv_version=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)
  venv_base=$(.venv/bin/python -c 'import os, sys; print(os.path.realpath(sys._base_executable))' 2>/dev/null || true)
  own_base=$("$python" -c 'import os, sys; print(os.path.realpath(sys._base_executable))')
  if [[ $venv_version != "$version" || $venv_base != "$own_base" ]]; then
    say "remaking .venv (made by ${venv_base:-a Python that no longer runs}, now $own_base)"
    rm -rf .venv
  fi
fi
if [[ ! -x .venv/bin/python ]]; then
  "$python" -m venv .venv
fi
stamps=.venv/tarvex-setup
mkdir -p "$stamps"
# pip asks each index three times before it names the package it could not
# get; without a network that is a few seconds, not minutes.
pip=(.venv/bin/python -m pip --disable-pip-version-check -q --retries 2 --timeout 30)
pip_install() {  # pip_install WHAT ARGS...: pip install, or exit 2 saying what could not be had
  local what=$1
  shift
  local log status=0
  log=$(mktemp)
  "${pip[@]}" install "$@" >"$log" 2>&1 || status=$?
  if ((status)); then
    cat "$log" >&2
    rm -f "$log"
    fail "pip could not install $what (no network to PyPI, or a package it needs failed to build: see above)"
  fi
  rm -f "$log"
}

# Build tools live in the venv so that rebuilds reuse build/wheel-static
# without an isolated build environment (CMake >= 3.26 for the stable-ABI
# module support). All three are wheels.
if ! .venv/bin/python -c 'import scikit_build_core, cmake, ninja' 2>/dev/null; then
  pip_install "the build tools" 'scikit-build-core>=0.10' 'cmake>=3.26' ninja
fi

# The hash of every file that goes into the package (see below).
package_inputs() {
  local paths=(src python cmake CMakeLists.txt pyproject.toml README.md)
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- "${paths[@]}"
  else
    find "${paths[@]}" -type f ! -path '*/__pycache__/*' -print0
  fi | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}
inputs=$(package_inputs)
build_engine=
if [[ $(cat "$stamps/package" 2>/dev/null) != "$inputs" ]] ||
  ! .venv/bin/python -c 'import tarvex, tarvex_core_rs' 2>/dev/null; then
  build_engine=1
fi

# What the package and the chosen profile need from PyPI, installed the
# ordinary way: pip reads the installed tarvex's own requirements for the
# extras asked for. The test profile: the test tools (extra "test"), the
# request-path guards' frameworks and the Spark and Dask extras that the
# integration tests drive ("test-integration").
extras=""
[[ $profile != engine ]] && extras="[test-integration]"
# The bench profile: also the detection benchmark's peers (extra "bench").
[[ $profile == bench ]] && extras="[test-integration,bench]"
wanted=$(sha256sum pyproject.toml | cut -d' ' -f1)$extras
install_requirements=
[[ $(cat "$stamps/requirements-$profile" 2>/dev/null) != "$wanted" ]] && install_requirements=1

# requirements_of EXTRAS: the third-party requirements of the package and of
# the extras asked for ("[a,b]"; extras that name tarvex's own extras are
# expanded), one per line, as pyproject.toml lists them; nothing where this
# Python cannot read TOML (3.10 without tomli).
requirements_of() {
  .venv/bin/python - "$1" 2>/dev/null <<'PY' || true
import re, sys
try:
    import tomllib
except ImportError:
    sys.exit(0)
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
optional = project.get("optional-dependencies", {})
wanted = [e.strip() for e in sys.argv[1].strip("[]").split(",") if e.strip()]
seen, found = set(), list(project.get("dependencies", []))
while wanted:
    extra = wanted.pop()
    if extra in seen:
        continue
    seen.add(extra)
    for requirement in optional.get(extra, []):
        own = re.match(r"\s*tarvex\s*\[([^\]]*)\]", requirement)
        if own:
            wanted += [e.strip() for e in own.group(1).split(",")]
        else:
            found.append(requirement)
print("\n".join(found))
PY
}

# A first run has both the engine to compile and about 1 GB of wheels to
# unpack; pip unpacks on one core, so the two run side by side (they write
# different packages into .venv), and the closing install below then finds
# everything in place.
beside=
if [[ -n $build_engine && -n $install_requirements && -n $extras ]]; then
  mapfile -t requirements < <(requirements_of "$extras")
  if ((${#requirements[@]})); then
    say "installing the test tools and frameworks into .venv (first run: about 1 GB from PyPI)"
    (pip_install "the requirements of tarvex$extras" "${requirements[@]}") &
    beside=$!
    # A failed engine build stops set-up (exit 2): the install beside it too.
    trap '[[ -n $beside ]] && kill "$beside" 2>/dev/null; rm -f "${apt_log:-}"' EXIT
  fi
fi

# The engine and the tarvex command, rebuilt only when a file that goes into
# the package changed since the last install (so a second run neither
# rebuilds nor swaps the extension under a test run that is using it).
# build/wheel-static keeps CMake's build tree, so a rebuild only compiles what
# changed. The build is the one the self-contained wheel is made from
# (libcrypto and libyaml linked in, scripts/build_wheel.sh), so that what the
# tests import is what ships and the wheel step rebuilds nothing.
if [[ -n $build_engine ]]; then
  say "building the engine into .venv"
  pip_install "the engine (tarvex)" --no-build-isolation --no-deps \
    --config-settings=cmake.define.TARVEX_STATIC_DEPS=ON \
    --config-settings='build-dir=build/wheel-static/{wheel_tag}' .
  echo "$inputs" >"$stamps/package"
fi
if [[ -n $beside ]]; then
  wait "$beside" || exit 2
  beside=
fi

if [[ -n $install_requirements ]]; then
  [[ -n $extras && -z $beside ]] &&
    say "installing the test tools and frameworks into .venv (first run: about 1 GB from PyPI)"
  pip_install "the requirements of tarvex$extras" "tarvex$extras"
  if [[ $profile == bench ]]; then
    # Two peers whose declared requirements cannot be met beside the test
    # tools or are not used: trufflehog3 pins attrs, Jinja2, PyYAML and
    # GitPython to old exact versions (it runs with the current ones, which the
    # extra brings), promptguard-ai requires the model stack (torch,
    # sentence-transformers) of a semantic layer the benchmark keeps off.
    pip_install "the detection benchmark's peers" --no-deps trufflehog3==3.0.10 promptguard-ai==0.1.5
  fi
  echo "$wanted" >"$stamps/requirements-$profile"
fi
