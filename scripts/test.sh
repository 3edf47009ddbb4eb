#!/usr/bin/env bash
# Runs every test of Tarvex, installing what it needs first (scripts/setup.sh --test):
#   0. the source tree: each core folder includes only the folders below it
#      (tools/check_layers.py holds the order), the C++ code is as
#      .clang-format lays it out, and set-up builds nothing of a third party
#      without build isolation (tools/check_setup.py);
#   1. the installed extension checked with abi3audit (3.10 stable ABI only),
#      and the type stubs (tarvex_core_rs, tarvex._native) with mypy's stubtest;
#   2. the C++ unit tests (GoogleTest; CTest runs each test case on its own);
#   3. the Python tests (pytest) against the installed package;
#   4. the integration tests (pytest marker "integration"), once;
#   5. the C++ unit tests again, built with AddressSanitizer and
#      UndefinedBehaviorSanitizer;
#   6. the Python tests again against an ASan+UBSan build of the extension,
#      with leak detection on (a leak counts when it has a frame in the
#      project's modules: tools/check_leak_logs.py);
#   7. the fuzz targets (libFuzzer, ASan+UBSan), a fixed number of inputs
#      each from their seed corpora (scripts/fuzz.sh --check);
#   8. the self-contained wheel (scripts/build_wheel.sh) checked by auditwheel
#      and abi3audit, installed into a fresh environment of the oldest
#      CPython found (this one if none is older) and tested in a mount
#      namespace where the system's copies of its libraries cannot load;
#   9. the same wheel under the other CPython versions found on the machine.
#      The extension is one abi3 binary, the very file stage 8 loaded, so
#      these runs do not test another build: they test the interpreters. The
#      oldest found runs the whole Python suite (stage 8's run: the binary is
#      the same, so one run proves both): it is the stable ABI's floor and
#      the one that lacks what later versions added (tomllib, newer typing),
#      so the package's own Python code must run there in full. Every other
#      version imports the wheel, imports every module of the package (a
#      module that uses what a newer version removed fails there), and runs
#      the tests of the boundary between the binary and the interpreter
#      (argument parsing, reference counts, errors, the async bridge,
#      buffers, memory): where the C API's behaviour changed under the binary
#      (immortal objects, the deprecations that become removals), those tests
#      are the ones that see it. This interpreter's own whole run is stage 3.
# Test runners use every core this process may run on (nproc, which honours
# taskset and cgroup limits): CTest runs test cases side by side and pytest
# spreads tests over workers (pytest-xdist); the integration stage keeps each
# file's tests (one Spark session, one Dask cluster, one server) on one worker.
# Output stays short on success: builds and CTest write to a log under the
# build tree, which is printed only when they fail. The time of each stage is
# printed at the end, and on failure or Ctrl-C up to the stage that stopped.
# Extra arguments go to every pytest run (for example -k audit -x).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

started=$SECONDS
stage_names=()
stage_times=()
stage_start=$SECONDS
step() {
  finish_stage
  printf '\n=== %s\n' "$*" >&2
  stage_names+=("$*")
  stage_start=$SECONDS
}
finish_stage() {
  ((${#stage_names[@]} > ${#stage_times[@]})) && stage_times+=($((SECONDS - stage_start)))
  return 0
}
print_times() {
  finish_stage
  echo >&2
  echo "stage times ($(nproc) cores):" >&2
  local i
  for i in "${!stage_times[@]}"; do
    printf '  %5d s  %s\n' "${stage_times[$i]}" "${stage_names[$i]:0:70}" >&2
  done
  printf '  %5d s  in all\n' $((SECONDS - started)) >&2
}
trap print_times EXIT

step "set-up (scripts/setup.sh --test)"
scripts/setup.sh --test
# The detection layer's shipped families compile once per machine (about ten
# seconds, then kept in the rule cache's folder): here, once, rather than in
# every test worker at the same moment.
.venv/bin/python -c 'import tarvex.detect; tarvex.detect.default_detector().scan(b"")'

venv_bin=$PWD/.venv/bin
export PATH=$venv_bin:$PATH
jobs=$(nproc)
# pytest-xdist: one worker per core; "loadgroup" keeps tests marked
# xdist_group together on one worker.
parallel=(-n "$jobs" --dist loadgroup)
# pytest's temporary directories live in this checkout's build tree: sessions
# of other checkouts on the same machine then never clean up (or trip over)
# the trees ours are still using.
export PYTEST_DEBUG_TEMPROOT=$PWD/build/pytest-tmp
mkdir -p "$PYTEST_DEBUG_TEMPROOT"

step "source tree: folder layering, clang-format, set-up's installs"
"$venv_bin/python" tools/check_layers.py
"$venv_bin/python" tools/check_setup.py
find src tests tools bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run -Werror

step "abi3audit: the extension uses only the CPython 3.10 stable ABI"
extension=$("$venv_bin/python" -c 'import tarvex_core_rs; print(tarvex_core_rs.__file__)')
[[ $(basename "$extension") == tarvex_core_rs.abi3.so ]] || { echo "unexpected file $extension" >&2; exit 1; }
"$venv_bin/abi3audit" --strict --assume-minimum-abi3 3.10 --verbose "$extension"

# quietly LOG COMMAND...: runs COMMAND with its output in LOG; prints LOG and
# fails if COMMAND fails.
quietly() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 || {
    local status=$?
    cat "$log" >&2
    echo "failed ($status): $* (log: $log)" >&2
    return "$status"
  }
}

build_tree() {  # build_tree DIR [cmake options...]
  local dir=$1
  shift
  quietly "$dir/configure.log" cmake -S . -B "$dir" -G Ninja -DTARVEX_BUILD_TESTS=ON \
    -DTARVEX_BUILD_EXTENSION=ON -DPython_EXECUTABLE="$venv_bin/python" "$@"
  quietly "$dir/build.log" cmake --build "$dir" -j "$jobs"
}

run_ctest() {  # run_ctest DIR [CTEST ARGS]: every test case; on success only CTest's summary
  local dir=$1
  shift
  quietly "$dir/ctest.log" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
  grep -E '^(100% tests passed|Total Test time)' "$dir/ctest.log" >&2
}

step "type stubs: tarvex_core_rs and tarvex._native against the built modules"
"$venv_bin/python" -m mypy.stubtest tarvex_core_rs tarvex._native

step "C++ unit tests"
# Built in the tree set-up built the engine in, with the flags that ship
# (Release, libcrypto and libyaml linked in): only the tests and the probe
# module are compiled here, not the core a second time. The wheel's build
# later leaves them out of the tree again (pyproject.toml's settings) without
# recompiling anything.
shipped=$(find build/wheel-static -mindepth 1 -maxdepth 1 -type d | head -n 1)
[[ -f $shipped/CMakeCache.txt ]] || { echo "no engine build tree under build/wheel-static" >&2; exit 1; }
quietly "$shipped/configure-tests.log" cmake -S . -B "$shipped" -DTARVEX_BUILD_TESTS=ON
quietly "$shipped/build-tests.log" cmake --build "$shipped" -j "$jobs"
run_ctest "$shipped"
probe_dir=$PWD/$shipped/tests/probe

step "Python tests"
TARVEX_TEST_PROBE_DIR=$probe_dir "$venv_bin/python" -m pytest -q \
  "${parallel[@]}" -m "not integration" "$@"

step "integration tests (real servers, clusters and browsers; this stage only)"
# Each file's tests stay on one worker (--dist loadfile): a file starts its
# server, cluster or browser once, and files run side by side, so the stage
# takes about as long as its longest file (Spark's).
# pytest exits 5 when no test carries the marker.
status=0
TARVEX_TEST_PROBE_DIR=$probe_dir "$venv_bin/python" -m pytest -q \
  -n "$jobs" --dist loadfile -m integration "$@" || status=$?
if ((status == 5)); then
  echo "no test carries the integration marker" >&2
elif ((status != 0)); then
  exit "$status"
fi

step "C++ unit tests under ASan+UBSan"
# Debug keeps the assertions; -O1, as the sanitizers' own guidance has it,
# roughly halves the CPU time of the instrumented tests (the 5 GB scan, the
# 100 MB journal lines) for about 80% more compile time: a net gain.
build_tree build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DTARVEX_SANITIZE=ON
# The fork-during-a-scan case runs in the plain stage only: GCC 12's sanitizer
# runtime takes no locks around fork(), so a child forked while another thread
# is inside its allocator can hang in the sanitizer itself.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/asan -E '^Pool\.ChildForkedDuringAScanStillScans$'

step "Python tests against the ASan+UBSan extension"
# The interpreter is not instrumented: preload the ASan runtime, and
# libstdc++ with it so that ASan's C++ exception interceptors find their
# targets when the extension throws.
# Leaks are judged afterwards by tools/check_leak_logs.py (its header says
# why): each process writes its reports to a log of its own instead of
# failing at exit (exitcode=0; an ASan or UBSan error still stops the process,
# by abort), each frame names its module, and only a leak with a frame in the
# project's modules fails the stage. A distribution's interpreter without
# symbols (Debian's python3.11) then needs no suppression that would also
# hide the extension's leaks; tests/lsan.supp still quiets the known ones.
asan_runtime=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so.6)
sanitizer_logs=$PWD/build/asan/sanitizer-logs
rm -rf "$sanitizer_logs"
mkdir -p "$sanitizer_logs"
status=0
PYTHONPATH=$PWD/build/asan/src/binding:$PWD/python \
  TARVEX_TEST_PROBE_DIR=$PWD/build/asan/tests/probe \
  TARVEX_TEST_SANITIZED=1 \
  LD_PRELOAD="$asan_runtime $libstdcxx" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0:exitcode=0:log_path=$sanitizer_logs/log:stack_trace_format='    #%n %p %F %L [module %m]'" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONMALLOC=malloc \
  "$venv_bin/python" -m pytest -q -p no:cacheprovider "${parallel[@]}" -m "not integration" "$@" ||
  status=$?
"$venv_bin/python" tools/check_leak_logs.py "$sanitizer_logs" || status=1
((status == 0)) || exit "$status"

step "fuzz targets: ${TARVEX_FUZZ_RUNS:-50000} inputs each under ASan+UBSan"
scripts/fuzz.sh --check "${TARVEX_FUZZ_RUNS:-50000}"

# The CPython versions on this machine besides this one (stages 8 and 9).
own_version=$("$venv_bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
declare -A seen=(["$own_version"]=1)
candidates=()
for minor in 10 11 12 13 14; do
  candidates+=("$(command -v "python3.$minor" 2>/dev/null || true)")
done
if command -v pyenv >/dev/null; then
  candidates+=("$(pyenv root)"/versions/3.*/bin/python3)
fi
others=()
for interpreter in "${candidates[@]}"; do
  [[ -x $interpreter ]] || continue
  version=$("$interpreter" -c 'import sys; print("%d.%d" % sys.version_info[:2]) if sys.version_info >= (3, 10) else None' 2>/dev/null) || continue
  [[ -n $version && $version != None && -z ${seen[$version]:-} ]] || continue
  seen[$version]=1
  others+=("$version=$interpreter")
done
if ((${#others[@]} == 0)); then
  echo "no other CPython 3.10+ found (looked for python3.10 to python3.14 on PATH and in" \
    "pyenv's versions); the wheel ran under $own_version only" >&2
fi
# The header says why: the oldest of all (this one included) runs the whole
# suite, the others their imports and the boundary's tests.
all_versions=$(printf '%s\n' "$own_version" "${others[@]%%=*}" | sort -V)
oldest=$(head -n 1 <<<"$all_versions")
step "the self-contained wheel: built, checked, and tested without the system's libraries"
mkdir -p build/dist
if ! wheel=$(scripts/build_wheel.sh 2>build/dist/build_wheel.log | tail -n 1); then
  cat build/dist/build_wheel.log >&2
  exit 1
fi
# Only the manylinux policy's own libraries (glibc, libstdc++, ...) may stay
# outside the wheel: auditwheel names any other as an external dependency.
shown=$("$venv_bin/auditwheel" show "$wheel" | tr -s ' \n' '  ')
if [[ $shown == *"external shared libraries are required"* ||
  $shown != *'consistent with the following platform tag: "manylinux_'* ]]; then
  echo "$shown" >&2
  exit 1
fi
"$venv_bin/abi3audit" --strict --assume-minimum-abi3 3.10 "$wheel" >/dev/null
echo "$(basename "$wheel"): $(du -k "$wheel" | cut -f1) KiB" >&2
# The oldest interpreter of all runs the whole suite here (the header says why).
wheel_python=$venv_bin/python
for entry in "${others[@]}"; do
  [[ ${entry%%=*} == "$oldest" ]] && wheel_python=${entry#*=}
done
echo "--- CPython $oldest ($wheel_python): every test, the system's libraries masked" >&2
fresh=build/wheel-env
rm -rf "$fresh"
"$wheel_python" -m venv "$fresh"
"$fresh/bin/python" -m pip --disable-pip-version-check -q install "$wheel[test]"
status=0
# PCRE2 is left unmasked (the system's tools need it): the extension must map
# the copy the wheel carries, never the system's.
"$fresh/bin/python" -c '
import sys, tarvex_core_rs, tarvex
mapped = {line.split()[-1] for line in open("/proc/self/maps") if "libpcre2" in line}
outside = sorted(p for p in mapped if not p.startswith(sys.prefix))
sys.exit(f"the wheel maps PCRE2 from outside itself: {outside}" if outside or not mapped else 0)'
PATH=$PWD/$fresh/bin:$PATH TARVEX_TEST_PROBE_DIR=$probe_dir \
  scripts/without_system_libs.sh "$fresh/bin/python" -m pytest -q -p no:cacheprovider \
  "${parallel[@]}" -m "not integration" "$@" || status=$?
if ((status == 77)); then
  echo "SKIPPED: this machine refuses mount namespaces, so the wheel's tests could not run" \
    "without the system's copies of its libraries" >&2
elif ((status != 0)); then
  exit "$status"
fi

step "the self-contained wheel under other CPython versions"
boundary_tests=(tests/python/test_package.py tests/python/test_boundary.py tests/python/test_module.py
  tests/python/test_native.py tests/python/test_async_audit.py tests/python/test_memory.py
  tests/python/test_audit.py)
for entry in $(printf '%s\n' "${others[@]}" | sort -V); do
  version=${entry%%=*}
  interpreter=${entry#*=}
  [[ $version == "$oldest" ]] && continue # stage 8 ran it
  env_dir=build/py$version
  [[ -x $env_dir/bin/python ]] || "$interpreter" -m venv "$env_dir"
  "$env_dir/bin/python" -m pip --disable-pip-version-check -q install --force-reinstall --no-deps "$wheel"
  "$env_dir/bin/python" -m pip --disable-pip-version-check -q install "$wheel[test]"
  echo "--- CPython $version ($interpreter): every module imported, the boundary's tests" >&2
  PATH=$PWD/$env_dir/bin:$PATH TARVEX_TEST_PROBE_DIR=$probe_dir \
    "$env_dir/bin/python" -m pytest -q -p no:cacheprovider "${parallel[@]}" -m "not integration" \
    "${boundary_tests[@]}" "$@"
done

finish_stage
echo >&2
echo "all tests passed" >&2
