#!/usr/bin/python3
# PyKCS11 as an application signs, verifies, encrypts and decrypts with the RSA pair of id 01
# generated on the bench card (user PIN given). The signature is checked against the public key's
# own arithmetic (m = s^e mod n, then the PKCS#1 v1.5 block of the SHA-256 digest), and the card
# decrypts a cryptogram made here from the modulus and exponent it gave out.
#   usage: test_keypair_pykcs11.py LIBZETP11.so USER_PIN
import hashlib
import os
import sys

import PyKCS11

failures = []


def check(what, condition):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def integer(value):
    return int.from_bytes(bytes(value), "big")


lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(sys.argv[2])

pair_id = (0x01,)
privates = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                                (PyKCS11.CKA_ID, pair_id)])
publics = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                               (PyKCS11.CKA_ID, pair_id)])
check("one private key of id 01", len(privates) == 1)
check("one public key of id 01", len(publics) == 1)
if len(privates) != 1 or len(publics) != 1:
    sys.exit(1)
private, public = privates[0], publics[0]
n_value, e_value = session.getAttributeValue(
    public, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT])
n, e = integer(n_value), integer(e_value)
check("a 2048-bit modulus", n.bit_length() == 2048)
check("the private key names the same modulus",
      integer(session.getAttributeValue(private, [PyKCS11.CKA_MODULUS])[0]) == n)

# Sign and verify.
data = os.urandom(1000)
mech = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
signature = bytes(session.sign(private, data, mech))
check("the signature has 256 bytes", len(signature) == 256)
digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(data).digest()
block = b"\x00\x01" + b"\xff" * (256 - 3 - len(digest_info)) + b"\x00" + digest_info
check("s^e mod n is the PKCS#1 block of the SHA-256 digest",
      pow(integer(signature), e, n).to_bytes(256, "big") == block)
check("C_Verify accepts the signature", session.verify(public, data, signature, mech))
changed = bytearray(signature)
changed[17] ^= 0x01
check("C_Verify refuses a changed signature", not session.verify(public, data, bytes(changed), mech))
check("C_Verify refuses other data", not session.verify(public, data + b"x", signature, mech))

# Encrypt and decrypt (PKCS#1 v1.5 padding).
rsa_pkcs = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None)
message = b"PyKCS11 on the bench card"
cryptogram = bytes(session.encrypt(public, message, rsa_pkcs))
check("the library's cryptogram has 256 bytes", len(cryptogram) == 256)
check("the cryptogram is not the message", message not in cryptogram)
check("the card decrypts the library's cryptogram",
      bytes(session.decrypt(private, cryptogram, rsa_pkcs)) == message)
second = bytes(session.encrypt(public, message, rsa_pkcs))
check("two cryptograms of one message differ (random padding)", second != cryptogram)

padding = bytes(b % 255 + 1 for b in os.urandom(256 - 3 - len(message)))
mine = pow(integer(b"\x00\x02" + padding + b"\x00" + message), e, n).to_bytes(256, "big")
check("the card decrypts a cryptogram made from its public key",
      bytes(session.decrypt(private, mine, rsa_pkcs)) == message)

session.logout()
session.closeSession()
sys.exit(1 if failures else 0)
