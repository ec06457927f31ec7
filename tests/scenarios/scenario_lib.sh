# Sourced by the scenario scripts. Each scenario runs under scripts/with-vtoken (one virtual token
# plugged, LD_PRELOAD set for every program it starts) from ctest's launcher, which exports
# KEYCORE_BUILD_DIR. Every outside program runs under `timeout`; every server listens on 127.0.0.1
# on a free port and is killed when the script ends, whichever way it ends.
set -uo pipefail

: "${KEYCORE_BUILD_DIR:?run the scenarios through ctest (or export KEYCORE_BUILD_DIR)}"
MODULE=$(cd "$KEYCORE_BUILD_DIR/bin" && pwd)/libkeycore.so
PIN=12345678
TOKEN=vtoken
LIMIT=${SCENARIO_TIMEOUT:-40}
[[ -e "$MODULE" ]] || { echo "FAIL: $MODULE is missing" >&2; exit 1; }
# In a sanitizer build every program here runs with the sanitizer runtime; what the outside programs
# leak themselves is not reported.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Scratch files live under the build directory (with-vtoken gives us a private /tmp).
WORK="$KEYCORE_BUILD_DIR/scenarios/${SCENARIO_NAME:-$(basename "$0" .sh)}"
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
cd "$WORK" || exit 1

servers=()
stop_servers() {
    local pid
    for pid in "${servers[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    servers=()
}
trap stop_servers EXIT

step() { echo "== $*"; }
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a program with the time limit; the output goes to LOG (and is shown when the step fails).
#   run LOG PROGRAM ARGS...
run() {
    local log=$1
    shift
    timeout -k 5 "$LIMIT" "$@" >"$log" 2>&1
}
# Like run, but a non-zero status fails the scenario with the log.
must() {
    local log=$1
    local status=0
    run "$@" || status=$?
    [[ $status = 0 ]] || { cat "$log" >&2; fail "$2 exited with status $status (log above)"; }
}
# Fails with the file shown unless it holds a line matching the extended regular expression.
expect_in() {
    grep -Eq -- "$2" "$1" || { cat "$1" >&2; fail "${3:-$1 lacks /$2/}"; }
}
expect_not_in() {
    ! grep -Eq -- "$2" "$1" || { cat "$1" >&2; fail "${3:-$1 has /$2/}"; }
}

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits until something listens on 127.0.0.1:PORT (without connecting, so a server that takes one
# connection keeps it for the client); fails when server PID ends first or after 10 s.
wait_listening() {
    local port=$1 pid=$2 log=${3:-/dev/null} _
    for _ in $(seq 1 200); do
        ss -Hltn "src 127.0.0.1:$port" 2>/dev/null | grep -q . && return 0
        kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "the server on port $port ended before it listened"; }
        sleep 0.05
    done
    cat "$log" >&2
    fail "nothing listens on port $port"
}
# Starts a server in the background under the time limit, remembered for stop_servers.
#   serve LOG PROGRAM ARGS...   (sets SERVER_PID)
serve() {
    local log=$1
    shift
    timeout -k 5 "$LIMIT" "$@" >"$log" 2>&1 &
    SERVER_PID=$!
    servers+=("$SERVER_PID")
}

P11=(pkcs11-tool --module "$MODULE")

# Generates an RSA 2048 key pair on the token (the one labelled TOKEN-LABEL, by default the only
# one) and leaves its public key in FILE.pem.
#   token_key ID LABEL FILE [TOKEN-LABEL]
token_key() {
    local p11=("${P11[@]}")
    [[ -n "${4:-}" ]] && p11+=(--token-label "$4")
    must "$WORK/keygen-$3.log" "${p11[@]}" --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id "$1" --label "$2"
    must "$WORK/pubkey-$3.log" "${p11[@]}" --read-object --type pubkey --id "$1" --output-file "$3.der"
    must "$WORK/pubkey-$3.log" openssl pkey -pubin -inform DER -in "$3.der" -out "$3.pem"
}
