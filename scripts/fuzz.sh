#!/usr/bin/env bash
# Coverage-guided fuzzing of the parsers of outside input (tests/fuzz/README.md).
#
#   scripts/fuzz.sh TARGET [SECONDS] [LIBFUZZER OPTION...]   # fuzz one target (default 60 s; 0: no limit)
#   scripts/fuzz.sh --list                                    # the targets
#   scripts/fuzz.sh --check [RUNS]                            # every target, RUNS inputs each, fresh corpus (test command);
#                                                             # a target in tests/fuzz/open_findings.txt is skipped
#
# C++ targets are built first (Clang 16, ASan+UBSan, build tree build/fuzz).
# A run grows its corpus in build/fuzz/corpus/TARGET (the seeds in
# tests/fuzz/corpus/TARGET are read, never written) and saves an input that
# breaks a property or trips a sanitizer in build/fuzz/findings/TARGET/; replay
# one with: build/fuzz/fuzz/TARGET FILE.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tree=build/fuzz
[[ -d .venv/bin ]] && export PATH=$PWD/.venv/bin:$PATH  # CMake and Ninja of the build
python=${PYTHON_FOR_FUZZ:-$PWD/.venv/bin/python}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

build() {
  local cxx=${TARVEX_FUZZ_CXX:-clang++-16}
  command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (scripts/setup.sh installs it)" >&2; exit 1; }
  if [[ ! -f $tree/build.ninja ]]; then
    cmake -S . -B "$tree" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTARVEX_FUZZ=ON -DTARVEX_BUILD_EXTENSION=OFF -DTARVEX_BUILD_TESTS=OFF >/dev/null
  fi
  if ! cmake --build "$tree" -j "$(nproc)" \
    >"$tree/build.log" 2>&1; then
    cat "$tree/build.log" >&2
    exit 1
  fi
}

# Every target's name: the C++ ones CMake lists, then tests/fuzz/*.py (atheris).
targets() {
  cat "$tree/fuzz_targets.txt"
  local script
  for script in tests/fuzz/*.py; do
    [[ -e $script ]] && basename "$script" .py
  done
  return 0
}

# run CORPUS_ROOT TARGET OPTION...: one libFuzzer run over the target's
# corpus (in CORPUS_ROOT) and seeds.
run() {
  local corpus=$1/$2 target=$2
  shift 2
  local findings=$tree/findings/$target seeds=tests/fuzz/corpus/$target
  mkdir -p "$corpus" "$findings" "$seeds"
  local options=(-artifact_prefix="$findings/" -timeout=30 -print_final_stats=1)
  [[ -f tests/fuzz/$target.dict ]] && options+=(-dict="tests/fuzz/$target.dict")
  if [[ -f tests/fuzz/$target.py ]]; then
    "$python" "tests/fuzz/$target.py" "${options[@]}" "$@" "$corpus" "$seeds"
  else
    "$tree/fuzz/$target" "${options[@]}" "$@" "$corpus" "$seeds"
  fi
}

case ${1:-} in
  "" | -h | --help)
    sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
  --list)
    build
    targets
    ;;
  --check)
    # A fixed number of inputs per target, from a fixed random seed and a
    # fresh corpus each time, so that the test command's verdict is repeatable.
    # Targets run side by side, one per core (nproc): each is one process on
    # one core, and the longest target, not their sum, sets the stage's time.
    runs=${2:-20000}
    build
    names=()
    for target in $(targets); do
      # A target with an open finding (tests/fuzz/open_findings/README.md) is
      # named, not run, until its fault is mended.
      reason=$(awk -F '\t' -v t="$target" '$1 == t { print $2 }' tests/fuzz/open_findings.txt)
      if [[ -n $reason ]]; then
        printf '%-14s skipped, open finding: %s\n' "$target" "$reason"
        continue
      fi
      rm -rf "$tree/check-corpus/$target"
      # A slow target names a smaller count for this stage in tests/fuzz/TARGET.runs.
      target_runs=$runs
      if [[ -f tests/fuzz/$target.runs ]] && (($(<"tests/fuzz/$target.runs") < runs)); then
        target_runs=$(<"tests/fuzz/$target.runs")
      fi
      while (($(jobs -rp | wc -l) >= $(nproc))); do
        wait -n || true
      done
      rm -f "$tree/check-$target.status"
      {
        status=0
        run "$tree/check-corpus" "$target" -runs="$target_runs" -seed=1 >"$tree/check-$target.log" 2>&1 ||
          status=$?
        echo "$status" >"$tree/check-$target.status"
      } &
      names+=("$target")
    done
    wait
    failed=0
    for target in "${names[@]}"; do
      log=$tree/check-$target.log
      if [[ $(cat "$tree/check-$target.status" 2>/dev/null) == 0 ]]; then
        printf '%-14s %s\n' "$target" "$(grep -o 'Done .*' "$log")"
      else
        cat "$log" >&2
        echo "fuzz: $target broke a property or tripped a sanitizer; see $tree/findings/$target/" >&2
        failed=1
      fi
    done
    exit "$failed"
    ;;
  *)
    target=$1
    seconds=${2:-60}
    shift $(($# >= 2 ? 2 : 1))
    build
    targets | grep -qx -- "$target" || { echo "fuzz: no target $target; there are: $(targets | xargs)" >&2; exit 2; }
    run "$tree/corpus" "$target" -max_total_time="$seconds" "$@"
    ;;
esac
