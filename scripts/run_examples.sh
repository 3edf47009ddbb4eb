#!/usr/bin/env bash
# Installs Tarvex (scripts/setup.sh) and runs its main job on the bundled
# examples: the audit gate over realistic agent payloads. The verdicts are
# printed one JSON object per payload; finding violations is the expected
# outcome here, so only an unusable input (exit status 2) fails the script.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
status=0
.venv/bin/tarvex audit examples/payloads/* || status=$?
if ((status == 2)); then exit 2; fi
echo "tarvex: audited $(ls examples/payloads | wc -l) example payloads (exit status $status: 1 means violations found)" >&2
