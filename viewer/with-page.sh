#!/usr/bin/env bash
# localclient (LOCALCLIENT) with its control API on a free port, that port written to
# PORT_FILE for follow.js to open the run's page there: a program for
# `bench_relay LOCALCLIENT --against viewer/with-page.sh`, which measures the relay with a page
# following the run beside it without (see README.md). The arguments go to localclient.
set -euo pipefail
: "${LOCALCLIENT:?the localclient program}" "${PORT_FILE:?the file follow.js watches}"
port=$(node -e 'const s = require("node:net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
echo "$port" >"$PORT_FILE"
exec "$LOCALCLIENT" --control "$port" "$@"
