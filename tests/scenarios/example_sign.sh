#!/usr/bin/env bash
# The signing examples for developers (examples/p11_uri_sign.c, examples/pykcs11_sign.py), run as
#   example_sign.sh PROGRAM [ARGS...]     (PROGRAM ARGS MODULE URI FILE prints the signature in hex)
# The token and the key come from a PKCS#11 URI: with two tokens holding keys of the same label, the
# URI's token decides; the signature (SHA256-RSA-PKCS, over a file longer than one read) verifies
# with OpenSSL against that token's key only. Errors end the program with a status and a message.
SCENARIO_NAME="example_sign-$(basename "$1" | tr -c 'A-Za-z0-9_\n' _)"
source "$(dirname "$0")/scenario_lib.sh"
signer=("$@")

step "a second token labelled 'second'; a key labelled sign-key on each token"
must plug.log "$KEYCORE_BUILD_DIR/bin/vtoken" plug --kind bot --label second
token_key 01 sign-key first "$TOKEN"
token_key 01 sign-key second second
head -c 10000 /dev/urandom >data.bin

to_binary() { /usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read().strip()))'; }
# Signs data.bin with the URI (and the environment given before it); the signature lands in NAME.sig.
#   sign NAME URI [VAR=VALUE...]
sign() {
    local name=$1 uri=$2
    shift 2
    must "$name.out" env "$@" "${signer[@]}" "$MODULE" "$uri" data.bin
    grep -Eq '^[0-9a-f]{512}$' "$name.out" || { cat "$name.out"; fail "$name: no 2048-bit signature in hex"; }
    grep -E '^[0-9a-f]+$' "$name.out" | to_binary >"$name.sig"
}
verifies() { openssl dgst -sha256 -verify "$2.pem" -signature "$1.sig" data.bin >/dev/null 2>&1; }

step "the URI picks the token and the key; the signature verifies with that key only"
# name          URI                                                 key    environment
cases=(
    "by-label       pkcs11:token=$TOKEN;object=sign-key?pin-value=$PIN  first"
    "other-token    pkcs11:token=second;object=sign-key?pin-value=$PIN  second"
    "by-id          pkcs11:token=second;id=%01?pin-value=$PIN            second"
    "pin-from-env   pkcs11:token=$TOKEN;object=sign-key                 first  PKCS11_PIN=$PIN"
)
for entry in "${cases[@]}"; do
    read -r name uri key env <<<"$entry"
    sign "$name" "$uri" ${env:-}
    verifies "$name" "$key" || fail "$name: the signature does not verify with the $key token's key"
    other=$([[ $key = first ]] && echo second || echo first)
    ! verifies "$name" "$other" || fail "$name: the signature verifies with the $other token's key"
done

step "errors end with a status and say why"
# name          URI                                                    what the message says
errors=(
    "no-token     pkcs11:token=absent;object=sign-key?pin-value=$PIN    no token matches"
    "no-key       pkcs11:token=$TOKEN;object=absent?pin-value=$PIN      no private key matches"
    "wrong-pin    pkcs11:token=$TOKEN;object=sign-key?pin-value=87654321 0x000000a0"
    "no-pin       pkcs11:token=$TOKEN;object=sign-key                   no PIN"
)
for entry in "${errors[@]}"; do
    read -r name uri message <<<"$entry"
    status=0
    run "$name.out" env -u PKCS11_PIN "${signer[@]}" "$MODULE" "$uri" data.bin || status=$?
    [[ $status != 0 && $status != 124 ]] || { cat "$name.out"; fail "$name: status $status"; }
    grep -iqF -- "$message" "$name.out" || { cat "$name.out"; fail "$name: the message lacks '$message'"; }
    ! grep -Eq '^[0-9a-f]{64,}$' "$name.out" || fail "$name: a signature was printed"
done
# The wrong PIN cost one try only: the right one still signs.
sign after-wrong-pin "pkcs11:token=$TOKEN;object=sign-key?pin-value=$PIN"
verifies after-wrong-pin first || fail "the signature after a wrong PIN does not verify"
echo "PASS"
