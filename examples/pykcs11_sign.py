#!/usr/bin/python3
"""Signs a file with a private key on a token, from Python with PyKCS11 (Debian: python3-pykcs11).

    pykcs11_sign.py MODULE 'pkcs11:token=vtoken;object=my-key?pin-value=12345678' FILE

MODULE is the PKCS#11 module to load (libkeycore.so). The URI chooses the token by its label
(token=) and the key by its label (object=) and/or its id (id=, percent-encoded bytes); the PIN
comes from pin-value or, when the URI has none, from the environment variable PKCS11_PIN. The file
is signed with CKM_SHA256_RSA_PKCS (PKCS #1 v1.5 over SHA-256) and the signature is printed in
hex. It verifies with the key's public half:

    xxd -r -p sig.hex > sig.bin
    openssl dgst -sha256 -verify public.pem -signature sig.bin FILE
"""
import os
import sys
from urllib.parse import unquote, unquote_to_bytes

import PyKCS11


def parse_uri(uri):
    """The attributes of a pkcs11: URI (path and query) as a dict of still-encoded values."""
    if not uri.startswith("pkcs11:"):
        raise ValueError("not a pkcs11: URI")
    path, _, query = uri[len("pkcs11:"):].partition("?")
    attributes = {}
    for part in path.split(";") + query.split("&"):
        if part:
            name, _, value = part.partition("=")
            attributes[name] = value
    return attributes


def main():
    if len(sys.argv) != 4:
        print(f"usage: {sys.argv[0]} MODULE PKCS11-URI FILE", file=sys.stderr)
        return 2
    module, uri, path = sys.argv[1:]
    attributes = parse_uri(uri)
    pin = unquote(attributes["pin-value"]) if "pin-value" in attributes else os.environ.get("PKCS11_PIN")
    with open(path, "rb") as data_file:
        data = data_file.read()

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)  # loads the module and calls C_Initialize

    # The token: the first one present whose label matches (labels are blank-padded to 32 bytes).
    wanted = unquote(attributes["token"]) if "token" in attributes else None
    slots = [slot for slot in lib.getSlotList(tokenPresent=True)
             if wanted is None or lib.getTokenInfo(slot).label.rstrip() == wanted]
    if not slots:
        print("no token matches the URI", file=sys.stderr)
        return 1

    session = lib.openSession(slots[0], PyKCS11.CKF_SERIAL_SESSION)
    try:
        # Private keys are seen, and used, only after the user's login.
        if pin is None:
            print("no PIN: give pin-value in the URI or set PKCS11_PIN", file=sys.stderr)
            return 1
        session.login(pin)
        search = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)]
        if "object" in attributes:
            search.append((PyKCS11.CKA_LABEL, unquote(attributes["object"])))
        if "id" in attributes:
            search.append((PyKCS11.CKA_ID, tuple(unquote_to_bytes(attributes["id"]))))
        keys = session.findObjects(search)
        if len(keys) != 1:
            print("no private key matches the URI" if not keys else "more than one private key matches the URI",
                  file=sys.stderr)
            return 1
        signature = session.sign(keys[0], data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS))
        print(bytes(signature).hex())
        session.logout()
        return 0
    finally:
        session.closeSession()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except PyKCS11.PyKCS11Error as error:
        # The PKCS#11 result code, e.g. CKR_PIN_INCORRECT (0x000000A0).
        print(f"PKCS#11 error: {error}", file=sys.stderr)
        sys.exit(1)
