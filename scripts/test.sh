#!/usr/bin/env bash
# Runs every test of Tarvex, installing what it needs first (scripts/setup.sh):
#   0. the source tree: each core folder includes only the folders below it
#      (tools/check_layers.py holds the order), and the C++ code is as
#      .clang-format lays it out;
#   1. the installed extension checked with abi3audit (3.10 stable ABI only),
#      and its type stubs with mypy's stubtest;
#   2. the C++ unit tests (GoogleTest, CTest);
#   3. the Python tests (pytest) against the installed package;
#   4. the C++ unit tests again, built with AddressSanitizer and
#      UndefinedBehaviorSanitizer;
#   5. the Python tests again against an ASan+UBSan build of the extension,
#      with leak detection on;
#   6. the same abi3 wheel installed under every other CPython 3.10+ found on
#      the machine (pyenv's versions included), with the Python tests run there.
# Extra arguments go to every pytest run (for example -k audit -x).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh

venv_bin=$PWD/.venv/bin
export PATH=$venv_bin:$PATH
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
step() { printf '\n=== %s\n' "$*" >&2; }
# pytest's temporary directories live in this checkout's build tree: sessions
# of other checkouts on the same machine then never clean up (or trip over)
# the trees ours are still using.
export PYTEST_DEBUG_TEMPROOT=$PWD/build/pytest-tmp
mkdir -p "$PYTEST_DEBUG_TEMPROOT"

step "source tree: folder layering and clang-format"
"$venv_bin/python" tools/check_layers.py
find src tests tools bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run -Werror

step "abi3audit: the extension uses only the CPython 3.10 stable ABI"
extension=$("$venv_bin/python" -c 'import tarvex_core_rs; print(tarvex_core_rs.__file__)')
[[ $(basename "$extension") == tarvex_core_rs.abi3.so ]] || { echo "unexpected file $extension" >&2; exit 1; }
"$venv_bin/abi3audit" --strict --assume-minimum-abi3 3.10 --verbose "$extension"

build_tree() {  # build_tree DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_EXTENSION=ON \
    -DPython_EXECUTABLE="$venv_bin/python" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

step "type stubs: tarvex_core_rs-stubs against the built module"
"$venv_bin/python" -m mypy.stubtest tarvex_core_rs

step "C++ unit tests"
build_tree build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/release --output-on-failure -j "$jobs"

step "Python tests"
TARVEX_TEST_PROBE_DIR=$PWD/build/release/tests/probe "$venv_bin/python" -m pytest -q \
  -m "not integration" "$@"

step "integration tests (real servers, clusters and browsers; this stage only)"
# pytest exits 5 when no test carries the marker.
status=0
TARVEX_TEST_PROBE_DIR=$PWD/build/release/tests/probe "$venv_bin/python" -m pytest -q \
  -m integration "$@" || status=$?
((status == 0 || status == 5)) || exit "$status"

step "C++ unit tests under ASan+UBSan"
build_tree build/asan -DCMAKE_BUILD_TYPE=Debug -DTARVEX_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

step "Python tests against the ASan+UBSan extension"
# The interpreter is not instrumented: preload the ASan runtime, and
# libstdc++ with it so that ASan's C++ exception interceptors find their
# targets when the extension throws.
asan_runtime=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so.6)
PYTHONPATH=$PWD/build/asan/src/lib:$PWD/python \
  TARVEX_TEST_PROBE_DIR=$PWD/build/asan/tests/probe \
  TARVEX_TEST_SANITIZED=1 \
  LD_PRELOAD="$asan_runtime $libstdcxx" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONMALLOC=malloc \
  "$venv_bin/python" -m pytest -q -p no:cacheprovider -m "not integration" "$@"

step "the abi3 wheel under other CPython versions"
pip wheel --disable-pip-version-check -q --no-build-isolation --no-deps -w build/dist . 2>/dev/null
wheel=$(ls -t build/dist/tarvex-*-cp310-abi3-*.whl | head -n 1)
own_version=$("$venv_bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
declare -A seen=(["$own_version"]=1)
candidates=()
for minor in 10 11 12 13 14; do
  candidates+=("$(command -v "python3.$minor" 2>/dev/null || true)")
done
if command -v pyenv >/dev/null; then
  candidates+=("$(pyenv root)"/versions/3.*/bin/python3)
fi
for interpreter in "${candidates[@]}"; do
  [[ -x $interpreter ]] || continue
  version=$("$interpreter" -c 'import sys; print("%d.%d" % sys.version_info[:2]) if sys.version_info >= (3, 10) else None' 2>/dev/null) || continue
  [[ -n $version && $version != None && -z ${seen[$version]:-} ]] || continue
  seen[$version]=1
  env_dir=build/py$version
  [[ -x $env_dir/bin/python ]] || "$interpreter" -m venv "$env_dir"
  "$env_dir/bin/python" -m pip --disable-pip-version-check -q install --force-reinstall --no-deps "$wheel"
  "$env_dir/bin/python" -m pip --disable-pip-version-check -q install "$wheel[test]"
  echo "--- CPython $version" >&2
  TARVEX_TEST_PROBE_DIR=$PWD/build/release/tests/probe \
    "$env_dir/bin/python" -m pytest -q -p no:cacheprovider -m "not integration" "$@"
done

step "all tests passed"
