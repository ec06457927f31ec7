#!/usr/bin/env bash
# TLS client authentication with the token key. A test CA (openssl) issues the certificate of a key
# pair made on the token; the request is signed on the token through OpenSSL's PKCS#11 engine and
# the certificate is written beside the key. `openssl s_server -Verify 1` on loopback then accepts
# openssl s_client (the engine, TLS 1.2 and TLS 1.3, where the handshake signature is RSA-PSS) and
# gnutls-cli (PKCS#11 URIs for the certificate and the key), and text goes through both ways.
source "$(dirname "$0")/scenario_lib.sh"

KEY_URI="pkcs11:token=$TOKEN;object=tls-key;type=private"

step "a test CA and a server certificate for 127.0.0.1"
must ca.log openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj '/CN=Scenario Test CA'
must server.log openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem -days 2 \
    -CA ca.pem -CAkey ca.key -subj '/CN=localhost' \
    -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' -addext 'extendedKeyUsage=serverAuth'

step "a key pair on the token; its certificate request signed on the token through the engine"
token_key 01 tls-key user
cat >engine.cnf <<CONF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
MODULE_PATH = $MODULE
PIN = $PIN
init = 0
CONF
ENGINE=(env OPENSSL_CONF="$WORK/engine.cnf")
must req.log "${ENGINE[@]}" openssl req -new -engine pkcs11 -keyform engine -key "$KEY_URI" \
    -subj '/CN=token user/O=Scenario' -out user.csr
must req.log openssl req -verify -noout -in user.csr
# The request carries the token's public key.
must req.log openssl req -in user.csr -noout -pubkey -out csr-pub.pem
cmp -s csr-pub.pem user.pem || fail "the request does not carry the token's public key"
printf 'extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n' >client.ext
must issue.log openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile client.ext -out user-cert.pem
must issue.log openssl x509 -in user-cert.pem -outform DER -out user-cert.der
must writecert.log "${P11[@]}" --login --pin "$PIN" --write-object user-cert.der --type cert --id 01 --label tls-key
must readcert.log "${P11[@]}" --read-object --type cert --id 01 --output-file back.der
cmp -s back.der user-cert.der || fail "the certificate read back from the token differs"

# One s_server per client: it takes one connection, asks for a certificate from the test CA, and
# sends every line back reversed; it ends the connection at a line "CLOSE". Under TLS 1.2 it asks
# the client for a PKCS #1 v1.5 signature (RSA+SHA256); TLS 1.3 allows only RSA-PSS.
start_server() {
    local sigalgs=()
    [[ $1 == *1.2 ]] && sigalgs=(-client_sigalgs RSA+SHA256)
    port=$(free_port)
    serve "s_server-$1.log" openssl s_server -accept "127.0.0.1:$port" -naccept 1 -rev "${sigalgs[@]}" \
        -cert server.pem -key server.key -CAfile ca.pem -Verify 1 -verify_return_error
    wait_listening "$port" "$SERVER_PID" "s_server-$1.log"
}
# What every server must have seen: the token certificate verified, the text, the handshake.
check_server() {
    local log="s_server-$1.log"
    wait "$SERVER_PID" 2>/dev/null
    expect_in "$log" 'depth=0 CN = token user, O = Scenario' "$1: the server saw no client certificate"
    expect_not_in "$log" 'verify error' "$1: the client certificate did not verify"
    expect_in "$log" 'verify return:1' "$1: the server did not verify the client certificate"
    expect_in "$log" 'Peer certificate: CN = token user, O = Scenario' "$1: the handshake did not use the token certificate"
    expect_in "$log" "$2" "$1: the server reports another protocol"
    expect_in "$log" "$3" "$1: the client signed the handshake with another scheme"
}

declare -A scheme=([1.2]='^Signature type: RSA$' [1.3]='^Signature type: RSA-PSS$')
for version in 1.2 1.3; do
    name="openssl-tls$version"
    step "openssl s_client -tls${version/./_} with the token key through the engine"
    start_server "$name"
    printf 'hello from %s\nCLOSE\n' "$name" >"$name.in"
    run "$name.log" "${ENGINE[@]}" openssl s_client -connect "127.0.0.1:$port" "-tls${version/./_}" \
        -engine pkcs11 -keyform engine -key "$KEY_URI" -cert user-cert.pem \
        -CAfile ca.pem -verify_return_error -verify_ip 127.0.0.1 -ign_eof <"$name.in" ||
        { cat "$name.log" "s_server-$name.log" >&2; fail "$name: s_client failed"; }
    expect_in "$name.log" "$(printf 'hello from %s' "$name" | rev)" "$name: the reversed text did not come back"
    check_server "$name" "Protocol version: TLSv$version" "${scheme[$version]}"
done

# An installed package registers the module with p11-kit for the whole system. Here p11-kit reads no
# user module directory (there is no system pkcs11.conf allowing it), so the module is named with
# --provider.
step "gnutls-cli with the token certificate and key from PKCS#11 URIs"
for version in 1.2 1.3; do
    name="gnutls-tls$version"
    start_server "$name"
    printf 'hello from %s\nCLOSE\n' "$name" >"$name.in"
    run "$name.log" gnutls-cli --provider "$MODULE" --port "$port" 127.0.0.1 \
        --x509cafile ca.pem --priority "NORMAL:-VERS-ALL:+VERS-TLS$version" \
        --x509certfile "pkcs11:token=$TOKEN;object=tls-key;type=cert" \
        --x509keyfile "$KEY_URI;pin-value=$PIN" <"$name.in" ||
        { cat "$name.log" "s_server-$name.log" >&2; fail "$name: gnutls-cli failed"; }
    expect_in "$name.log" "$(printf 'hello from %s' "$name" | rev)" "$name: the reversed text did not come back"
    check_server "$name" "Protocol version: TLSv$version" "${scheme[$version]}"
done
echo "PASS"
