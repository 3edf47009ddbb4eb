#!/usr/bin/env bash
# The FastAPI example, end to end: installs Tarvex with its web extras, makes
# an Ed25519 identity, serves examples/fastapi_service/app.py with uvicorn on
# 127.0.0.1, posts a clean and a blocked tool call, then prints the trail's
# signed head and verifies the trail. State lives in build/fastapi_service/.
#
#   examples/fastapi_service/run.sh            # the demonstration, then stop
#   examples/fastapi_service/run.sh --serve    # keep serving (Ctrl-C stops)
#
# Environment: PORT (default 8765).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
scripts/setup.sh
bin=$root/.venv/bin
state=$root/build/fastapi_service
mkdir -p "$state"
cd "$state"
[[ -f tarvex_ed25519 ]] || "$bin/tarvex" keygen --out . >/dev/null
export TARVEX_TRAIL_KEY=$state/tarvex_ed25519 TARVEX_TRAIL_DIR=$state/trail
port=${PORT:-8765}
app_dir=$root/examples/fastapi_service
if [[ ${1:-} == --serve ]]; then
  exec "$bin/uvicorn" --app-dir "$app_dir" app:app --host 127.0.0.1 --port "$port"
fi
"$bin/uvicorn" --app-dir "$app_dir" app:app --host 127.0.0.1 --port "$port" \
  --log-level warning &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  "$bin/python" -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" \
    2>/dev/null && break
  sleep 0.1
done
echo "== two tool calls" >&2
"$bin/python" "$app_dir/demo.py" "http://127.0.0.1:$port"
echo "== the trail's signed head (keep it elsewhere)" >&2
"$bin/tarvex" trail head --dir trail --private-key tarvex_ed25519 | tee head.json
echo "== tarvex trail verify" >&2
"$bin/tarvex" trail verify --dir trail --public-key tarvex_ed25519.pub --head head.json
