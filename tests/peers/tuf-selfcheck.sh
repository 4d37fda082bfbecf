#!/usr/bin/env bash
# Checks the two TUF peers against each other: for each key type and with consistent snapshots on
# and off, tuf-repo.mjs writes a repository (a delegation, two root rotations), a loopback HTTP
# server serves it, and tuf-client.mjs must init from 1.root.json, refresh to the newest root and
# download every file byte for byte; a tampered target and a tampered timestamp must fail.
# Not part of CI: it documents and exercises the peers the interop tests use.
#
#   tests/peers/tuf-selfcheck.sh        (needs node, python3 and `npm ci --prefix tests/peers`)
set -euo pipefail

peers="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d /tmp/tuf-selfcheck-XXXXXX)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Input files: one at the top, two under a directory a delegated role owns.
mkdir -p "$work/in/comp/1.0.0"
printf 'top-level file\n' >"$work/in/readme.txt"
printf 'name: comp\nversion: 1.0.0\n' >"$work/in/comp/1.0.0/manifest.yaml"
head -c 100000 /dev/urandom >"$work/in/comp/1.0.0/payload.bin"
targets=(readme.txt comp/1.0.0/manifest.yaml comp/1.0.0/payload.bin)

# One server over $work/serve; each case copies its repository there.
mkdir -p "$work/serve"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/serve" >"$work/http.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 50); do
  port="$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/http.log" | head -1)"
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || fail "http server did not start: $(cat "$work/http.log")"
base="http://127.0.0.1:$port/repo"

client() { node "$peers/tuf-client.mjs" "$@"; }

for key_type in ed25519 rsa ecdsa; do
  for consistent in true false; do
    name="$key_type consistent=$consistent"
    repo="$work/serve/repo"
    rm -rf "$repo" "$work/md" "$work/out"
    node "$peers/tuf-repo.mjs" --in "$work/in" --out "$repo" --key-type "$key_type" \
      --consistent-snapshot "$consistent" --delegate 'comp:comp/*/*' --rotate-root 2 >/dev/null

    client --metadata-dir "$work/md" init "$repo/1.root.json" || fail "$name: init"
    client --metadata-dir "$work/md" --metadata-url "$base" refresh || fail "$name: refresh"
    cmp -s "$work/md/root.json" "$repo/root.json" || fail "$name: root not rotated to the newest"

    for t in "${targets[@]}"; do
      client --metadata-dir "$work/md" --metadata-url "$base" --target-name "$t" \
        --target-base-url "$base/targets" --target-dir "$work/out" download >/dev/null ||
        fail "$name: download $t"
      # tuf-js names the file after the URL-encoded target path.
      encoded="$(node -e 'process.stdout.write(encodeURIComponent(process.argv[1]))' "$t")"
      cmp -s "$work/in/$t" "$work/out/$encoded" || fail "$name: $t differs"
    done

    # A target whose bytes changed on the server (same length) fails and leaves no file.
    rm -rf "$work/out"
    stored="$(find "$repo/targets/comp" -name '*manifest.yaml')"
    sed -i 's/comp/pmoc/' "$stored"
    if client --metadata-dir "$work/md" --metadata-url "$base" \
      --target-name comp/1.0.0/manifest.yaml --target-base-url "$base/targets" \
      --target-dir "$work/out" download 2>/dev/null; then
      fail "$name: tampered target downloaded"
    fi
    [[ -z "$(ls -A "$work/out" 2>/dev/null)" ]] || fail "$name: tampered target left a file"

    # A timestamp whose signed part changed fails the refresh of a fresh client.
    rm -rf "$work/md"
    client --metadata-dir "$work/md" init "$repo/1.root.json"
    sed -i 's/"version": 1,/"version": 7,/' "$repo/timestamp.json"
    if client --metadata-dir "$work/md" --metadata-url "$base" refresh 2>/dev/null; then
      fail "$name: tampered timestamp accepted"
    fi
    echo "ok: $name"
  done
done
echo "tuf-selfcheck: all passed"
