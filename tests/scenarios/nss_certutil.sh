#!/usr/bin/env bash
# NSS with the module added to a database by modutil: certutil lists the token's certificate and
# keys (made by pkcs11-tool) and makes certificate requests signed on the token with a key given by
# its id (PKCS #1 v1.5 and RSA-PSS); it makes a key pair on the token itself, writes the certificate
# issued for it (certutil -A) and signs a request with the key found by that certificate's nickname.
# openssl verifies every request and finds the token's public key in it.
#
# certutil finds a certificate's key by a CKA_ID equal to the SHA-1 of the modulus, as NSS names
# the keys it makes; a key made by pkcs11-tool with --id 01 is given to certutil -R by that id.
source "$(dirname "$0")/scenario_lib.sh"

step "two key pairs on the token, a certificate from a test CA for the first"
token_key 01 nss-key user
token_key 02 nss-bare bare
must ca.log openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Scenario Test CA'
must cert.log openssl x509 -new -force_pubkey user.pem -subj '/CN=nss user/O=Scenario' \
    -CA ca.pem -CAkey ca.key -days 2 -outform DER -out user-cert.der
must writecert.log "${P11[@]}" --login --pin "$PIN" --write-object user-cert.der --type cert --id 01 --label nss-cert

step "an NSS database with the module added"
DB="sql:$WORK/nssdb"
mkdir -p nssdb
must nssdb.log certutil -N -d "$DB" --empty-password
# modutil asks for confirmation on a terminal only; -force skips it.
must modutil.log modutil -force -dbdir "$DB" -add keycore -libfile "$MODULE"
must modutil.log modutil -dbdir "$DB" -list keycore
expect_in modutil.log "Token Name: $TOKEN"
echo "$PIN" >pin.txt

step "certutil -L lists the token certificate, and gives it back whole"
must list.log certutil -L -d "$DB" -h all -f pin.txt
expect_in list.log "^$TOKEN:nss-cert +u,u,u"
must export.log certutil -L -d "$DB" -h "$TOKEN" -n "$TOKEN:nss-cert" -r -o exported.der -f pin.txt
cmp -s exported.der user-cert.der || fail "the certificate NSS read differs from the one written"

step "certutil -K lists both token keys by their ids and labels"
must keys.log certutil -K -d "$DB" -h all -f pin.txt
expect_in keys.log '^< ?[0-9]+> rsa +01 +nss-key$' "the key with the certificate is not listed"
expect_in keys.log '^< ?[0-9]+> rsa +02 +nss-bare$' "the key without a certificate is not listed"
[[ $(grep -Ec '^< ?[0-9]+> rsa ' keys.log) = 2 ]] || { cat keys.log; fail "certutil -K should list the two RSA keys only"; }

modulus_of() { openssl rsa -pubin -in "$1" -noout -modulus 2>/dev/null | cut -d= -f2; }
# certutil -R: a request signed on the token, checked by openssl (signature, subject, public key).
request() { # name key public-key [options]
    local name=$1 key=$2 pub=$3
    shift 3
    must "req-$name.log" certutil -R -d "$DB" -h "$TOKEN" -k "$key" -s "CN=nss $name,O=Scenario" \
        -a -o "req-$name.pem" -f pin.txt -z noise "$@"
    must "verify-$name.log" openssl req -verify -noout -in "req-$name.pem"
    expect_in "verify-$name.log" 'verify OK' "$name: openssl did not verify the request"
    must "subject-$name.log" openssl req -in "req-$name.pem" -noout -subject -pubkey
    expect_in "subject-$name.log" "CN ?= ?nss $name" "$name: the request has another subject"
    sed -n '/BEGIN PUBLIC KEY/,/END PUBLIC KEY/p' "subject-$name.log" >"req-$name-pub.pem"
    # (A --pss request names its key RSA-PSS: the modulus is compared.)
    [[ -z "$pub" || $(modulus_of "req-$name-pub.pem") = $(modulus_of "$pub") ]] ||
        fail "$name: the request does not carry the token key ($pub)"
}
head -c 64 /dev/urandom >noise

step "certutil -R signs a request on the token with a key given by its id"
request by-key-id 02 bare.pem
request by-key-id-pss 01 user.pem --pss
must pss.log openssl req -in req-by-key-id-pss.pem -noout -text
expect_in pss.log 'Signature Algorithm: rsassaPss' "certutil --pss did not sign with RSA-PSS"

step "NSS makes a key pair on the token, and a request with it"
request nss-made rsa "" -g 2048
must keys.log certutil -K -d "$DB" -h all -f pin.txt
[[ $(grep -Ec '^< ?[0-9]+> rsa ' keys.log) = 3 ]] || { cat keys.log; fail "certutil -K should list the new key too"; }
# NSS names its keys by the SHA-1 of the modulus (CKA_ID); the new key is listed by that id.
made_id=$(/usr/bin/python3 -c 'import hashlib, sys; print(hashlib.sha1(bytes.fromhex(sys.argv[1])).hexdigest())' \
    "$(modulus_of req-nss-made-pub.pem)")
expect_in keys.log "^< ?[0-9]+> rsa +$made_id " "the key NSS made is not listed under the SHA-1 of its modulus"
must made-p11.log "${P11[@]}" --login --pin "$PIN" -O --type privkey
expect_in made-p11.log "ID: +$made_id\$" "the key NSS made is not on the token"

step "certutil -A writes its certificate to the token; -R finds the key by the certificate's nickname"
must issue.log openssl x509 -req -in req-nss-made.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out made.pem
must add.log certutil -A -d "$DB" -h "$TOKEN" -n nss-made -t u,u,u -a -i made.pem -f pin.txt
must list2.log certutil -L -d "$DB" -h all -f pin.txt
expect_in list2.log "^$TOKEN:nss-made +u,u,u"
must made-cert.log "${P11[@]}" -O --type cert
expect_in made-cert.log "label: +nss-made\$"
# certutil looks a nickname up before it logs in: the module is marked FRIENDLY (its certificates
# are readable without a login, as the token's are).
must modutil.log modutil -force -dbdir "$DB" -default keycore -mechanisms FRIENDLY
request by-nickname "$TOKEN:nss-made" req-nss-made-pub.pem
echo "PASS"
