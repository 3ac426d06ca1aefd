#!/usr/bin/python3
# PyKCS11 as an application signs, verifies, encrypts and decrypts with the RSA pair of id 01
# generated on the bench card (user PIN given). The signature is checked against the public key's
# own arithmetic (m = s^e mod n, then the PKCS#1 v1.5 block of the SHA-256 digest), and the card
# decrypts a cryptogram made here from the modulus and exponent it gave out. C_Digest (single call
# and in parts) equals hashlib; a pair generated through PyKCS11 signs; an openssl-made PKCS#8 key,
# encrypted by the library with a generated AES session key, is unwrapped into a token key that
# signs for openssl's modulus, while a wrong IV or a changed byte of it is refused and leaves no
# key.
#   usage: test_keypair_pykcs11.py LIBZETP11.so USER_PIN
import hashlib
import os
import subprocess
import sys
import tempfile

import PyKCS11

failures = []


def check(what, condition):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def integer(value):
    return int.from_bytes(bytes(value), "big")


def error_of(call):
    """The CKR_ code a PyKCS11 call fails with, None when it succeeds."""
    try:
        call()
    except PyKCS11.PyKCS11Error as error:
        return error.value
    return None


SHA256_PREFIX = bytes.fromhex("3031300d060960864801650304020105000420")


def signs_for(signature, data, n, e):
    """s^e mod n is the PKCS#1 v1.5 block of the SHA-256 digest of data."""
    k = (n.bit_length() + 7) // 8
    digest_info = SHA256_PREFIX + hashlib.sha256(data).digest()
    block = b"\x00\x01" + b"\xff" * (k - 3 - len(digest_info)) + b"\x00" + digest_info
    return len(signature) == k and pow(integer(signature), e, n).to_bytes(k, "big") == block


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

# Digests: single call and in parts, equal to hashlib.
for name, mechanism in (("SHA-1", PyKCS11.CKM_SHA_1), ("SHA-256", PyKCS11.CKM_SHA256),
                        ("SHA-512", PyKCS11.CKM_SHA512)):
    for size in (0, 1, 1000):
        data = os.urandom(size)
        expected = hashlib.new(name.replace("-", "").lower(), data).digest()
        digest_mech = PyKCS11.Mechanism(mechanism, None)
        if size == 0:
            # No empty message is digested: PyKCS11's single call gives no empty data to
            # C_Digest, and C_DigestFinal without a C_DigestUpdate since C_DigestInit fails (and
            # ends the operation, so the next C_DigestInit starts one).
            parts = session.digestSession(digest_mech)
            code = error_of(parts.final)
            check("C_DigestFinal %s without data fails with CKR_FUNCTION_FAILED (got %s)" %
                  (name, "success" if code is None else PyKCS11.CKR.get(code, hex(code))),
                  code == PyKCS11.CKR_FUNCTION_FAILED)
            continue
        check("C_Digest %s of %d bytes equals hashlib" % (name, size),
              bytes(session.digest(data, digest_mech)) == expected)
        parts = session.digestSession(digest_mech)
        cuts = sorted({0, 1, size // 2, size})
        for start, end in zip(cuts, cuts[1:]):
            if end > start:
                parts.update(data[start:end])
        check("C_DigestUpdate/Final %s of %d bytes in parts equals hashlib" % (name, size),
              bytes(parts.final()) == expected)

# A pair generated through PyKCS11 on the card (token keys, id 21).
generated_id = (0x21,)
generated_public, generated_private = session.generateKeyPair(
    [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
     (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_MODULUS_BITS, 2048),
     (PyKCS11.CKA_PUBLIC_EXPONENT, (0x01, 0x00, 0x01)), (PyKCS11.CKA_VERIFY, True),
     (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_ID, generated_id),
     (PyKCS11.CKA_LABEL, "pykcs11 pair")],
    [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
     (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
     (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_ID, generated_id),
     (PyKCS11.CKA_LABEL, "pykcs11 pair")],
    PyKCS11.MechanismRSAGENERATEKEYPAIR)
check("the generated pair is found by its id",
      len(session.findObjects([(PyKCS11.CKA_ID, generated_id)])) == 2)
gn_value, ge_value = session.getAttributeValue(
    generated_public, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT])
gn, ge = integer(gn_value), integer(ge_value)
check("the generated modulus has 2048 bits, the exponent is 65537",
      gn.bit_length() == 2048 and ge == 65537)
check("the generated pair has a new modulus", gn != n)
data = os.urandom(1000)
signature = bytes(session.sign(generated_private, data, mech))
check("the generated pair's signature: s^e mod n is the PKCS#1 block of the SHA-256 digest",
      signs_for(signature, data, gn, ge))
check("C_Verify accepts the generated pair's signature",
      session.verify(generated_public, data, signature, mech))

# An AES-256 session key wraps an openssl-made RSA key; C_UnwrapKey makes it a token key.
aes = session.generateKey(
    [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
     (PyKCS11.CKA_VALUE_LEN, 32), (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_ENCRYPT, True),
     (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_UNWRAP, True), (PyKCS11.CKA_EXTRACTABLE, False)],
    PyKCS11.MechanismAESGENERATEKEY)
check("the AES key is 32 bytes long",
      session.getAttributeValue(aes, [PyKCS11.CKA_VALUE_LEN])[0] == 32)
with tempfile.TemporaryDirectory() as work:
    pem = os.path.join(work, "key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:2048", "-out", pem], check=True, capture_output=True)
    pkcs8 = subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-outform", "DER",
                            "-in", pem], check=True, capture_output=True).stdout
    modulus = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-modulus"],
                             check=True, capture_output=True, text=True).stdout
    text = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-text"],
                          check=True, capture_output=True, text=True).stdout
on = int(modulus.strip().split("=", 1)[1], 16)
oe = int(next(line for line in text.splitlines()
              if line.startswith("publicExponent:")).split()[1])
check("openssl made a 2048-bit PKCS#8 key", on.bit_length() == 2048 and pkcs8[0] == 0x30)

iv = bytes(range(0x40, 0x50))
cbc_pad = PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, iv)
code = error_of(lambda: session.encrypt(aes, pkcs8, cbc_pad))
print("info C_Encrypt with CKM_AES_CBC_PAD: %s" %
      ("done" if code is None else PyKCS11.CKR.get(code, hex(code))))
# The library encrypts with plain AES-CBC; the PKCS#7 padding of CBC_PAD is added here.
pad = 16 - len(pkcs8) % 16
wrapped = bytes(session.encrypt(aes, pkcs8 + bytes([pad]) * pad,
                                PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC, iv)))
check("the wrapped key is the padded key's length", len(wrapped) == len(pkcs8) + pad)
check("the wrapped key is not the key", pkcs8[:64] not in wrapped)

unwrapped_id = (0x23,)
unwrap_template = [
    (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
    (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
    (PyKCS11.CKA_ID, unwrapped_id), (PyKCS11.CKA_LABEL, "unwrapped")]


def unwrapped_keys():
    return session.findObjects([(PyKCS11.CKA_ID, unwrapped_id)])


# The parser refuses what does not decrypt to a key: a plaintext that does not start with a
# SEQUENCE with CKR_DEVICE_ERROR, a broken encoding after it with CKR_DATA_INVALID. A wrong IV
# changes the first byte (0x30 becomes 0x31); a changed byte of the first block makes that block
# noise.
DEVICE_ERROR = (PyKCS11.CKR_DEVICE_ERROR,)
REFUSED = (PyKCS11.CKR_DEVICE_ERROR, PyKCS11.CKR_DATA_INVALID)
wrong_iv = bytes([iv[0] ^ 0x01]) + iv[1:]
changed = bytearray(wrapped)
changed[5] ^= 0x20
for what, blob, vector, codes in (
        ("a wrong IV", wrapped, wrong_iv, DEVICE_ERROR),
        ("a changed byte of the wrapped key", bytes(changed), iv, REFUSED)):
    code = error_of(lambda: session.unwrapKey(
        aes, blob, unwrap_template, PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, vector)))
    check("C_UnwrapKey with %s fails with %s (got %s)" %
          (what, " or ".join(PyKCS11.CKR[c] for c in codes),
           "success" if code is None else PyKCS11.CKR.get(code, hex(code))),
          code in codes)
    check("no key of id 23 is left after the unwrap with %s" % what, len(unwrapped_keys()) == 0)

unwrapped = session.unwrapKey(aes, wrapped, unwrap_template, cbc_pad)
check("one key of id 23 after the unwrap",
      [k.value() for k in unwrapped_keys()] == [unwrapped.value()])
check("the unwrapped key names openssl's modulus",
      integer(session.getAttributeValue(unwrapped, [PyKCS11.CKA_MODULUS])[0]) == on)
data = os.urandom(1000)
signature = bytes(session.sign(unwrapped, data, mech))
check("the unwrapped key's signature: s^e mod n with openssl's numbers is the PKCS#1 block",
      signs_for(signature, data, on, oe))
check("the unwrapped key's signature is not the first pair's",
      not signs_for(signature, data, n, e))

session.logout()
session.closeSession()
sys.exit(1 if failures else 0)
