#!/usr/bin/env bash
# Installs Tarvex (scripts/setup.sh) and runs its main jobs on the bundled
# examples: the audit gate over realistic agent payloads (one JSON verdict per
# payload), then the detailed scanner over a small agent code base. Finding
# violations is the expected outcome here, so only exit status 2 (unusable
# input) fails the script.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
run() {
  local status=0
  "$@" || status=$?
  if ((status == 2)); then exit 2; fi
}
echo "== tarvex audit examples/payloads/*" >&2
run .venv/bin/tarvex audit examples/payloads/*
echo >&2
echo "== tarvex scan examples/agent_app" >&2
run .venv/bin/tarvex scan examples/agent_app
