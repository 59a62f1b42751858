#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server.
#
#   bash scripts/run.sh [quarvex options...]
#
# With options, they are passed to quarvex as they are (point it at your node
# with --network, --daemon-dir, --daemon-rpc-addr, --cookie ...). With none,
# it runs a demo: the regtest node simulator with a small chain that keeps
# growing, and quarvex indexing and following it, until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ $# -gt 0 ]; then
  exec ./build/quarvex "$@"
fi

# The demo's chain and index are throwaway: each run starts from a new chain
# (its first blocks back-dated behind the clock), and the index uses small
# write buffers, so that its logs take a few MB on disk, not hundreds.
demo=./demo-data
rm -rf "$demo"
mkdir -p "$demo/node/regtest" "$demo/db"
rpc_port=18443
zmq_port=28332
monitoring_addr=127.0.0.1:24224
http_addr=127.0.0.1:3002
electrum_host=127.0.0.1
electrum_port=60401
interval=5
/usr/bin/python3 tools/regtest-sim demo --datadir "$demo/node/regtest" --port "$rpc_port" \
  --zmq "tcp://127.0.0.1:$zmq_port" --interval "$interval" > "$demo/simulator.json" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$demo/simulator.json" ] && break
  kill -0 "$sim" 2>/dev/null || { echo "the simulator failed to start" >&2; exit 1; }
  sleep 0.1
done
# The address the demo chain pays, with its script hash for Electrum.
detail() { /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$demo/simulator.json" "$1"; }
address=$(detail demo_address)
scripthash=$(detail demo_scripthash)
cat >&2 <<EOT

quarvex demo: a regtest node simulator on 127.0.0.1:$rpc_port mines a block
every $interval s, and quarvex indexes it and follows its tip. The chain pays
$address again after every block. REST and
Electrum answer once the index is synced, a few seconds after the start.
  REST:     http://$http_addr
            curl -s http://$http_addr/blocks/tip/height
            curl -s http://$http_addr/address/$address
  Electrum: $electrum_host:$electrum_port (one JSON request per line, over TCP)
            python3 -c 'import json, socket; s = socket.create_connection(("$electrum_host", $electrum_port)); s.sendall(json.dumps({"id": 1, "method": "blockchain.scripthash.get_balance", "params": ["$scripthash"]}).encode() + b"\n"); print(s.makefile().readline(), end="")'
  metrics:  http://$monitoring_addr/metrics
            curl -s http://$monitoring_addr/metrics | grep -E '^(tip_height|quarvex_)'
  data:     $demo (removed at the next demo start)
  stop:     Ctrl-C stops the server and the simulator

EOT
./build/quarvex --network regtest --daemon-dir "$demo/node" --db-dir "$demo/db" \
  --db-write-buffer-size-mb 4 --monitoring-addr "$monitoring_addr" \
  --http-addr "$http_addr" --electrum-rpc-addr "$electrum_host:$electrum_port" \
  --daemon-rpc-addr "127.0.0.1:$rpc_port" --zmq-addr "127.0.0.1:$zmq_port" -vv --timestamp || status=$?
exit "${status:-0}"
