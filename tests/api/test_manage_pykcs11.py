#!/usr/bin/python3
# PyKCS11 as an application on the token pkcs11-tool has just made (the SO PIN and user PIN
# given): no slot event pending, the mechanisms and their details, login and logout, searches
# with templates, a short buffer, a label changed, a session object and a token object made and
# destroyed, the user PIN set by the SO and changed by the user.
#   usage: test_manage_pykcs11.py LIBZETP11.so SO_PIN USER_PIN
import sys

import PyKCS11
from PyKCS11 import LowLevel
from PyKCS11.LowLevel import (CKF_RW_SESSION, CKF_SERIAL_SESSION, CKS_RW_PUBLIC_SESSION,
                              CKS_RW_SO_FUNCTIONS, CKS_RW_USER_FUNCTIONS, CKU_SO)

failures = []


def check(what, condition):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def refused(what, code, call):
    try:
        call()
        check(what + " refused", False)
    except PyKCS11.PyKCS11Error as e:
        check("%s answers %s (got %s)" % (what, PyKCS11.CKR[code],
                                          PyKCS11.CKR.get(e.value, e.value)), e.value == code)


def labels(session, template):
    return sorted(session.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0]
                  for o in session.findObjects(template))


lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
so_pin, user_pin = sys.argv[2], sys.argv[3]
slot = lib.getSlotList(tokenPresent=True)[0]

refused("a slot event without blocking, nothing having changed", PyKCS11.CKR_NO_EVENT,
        lambda: lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK))
check("the token's label", lib.getTokenInfo(slot).label.rstrip() == "p clients")

# The mechanisms: the list as the token has it, and their details.
rsa = {"CKM_RSA_PKCS_KEY_PAIR_GEN", "CKM_RSA_PKCS", "CKM_RSA_X_509", "CKM_SHA1_RSA_PKCS",
       "CKM_MD5_RSA_PKCS", "CKM_SHA256_RSA_PKCS", "CKM_SHA384_RSA_PKCS", "CKM_SHA512_RSA_PKCS"}
symmetric = {"CKM_DES_KEY_GEN", "CKM_DES2_KEY_GEN", "CKM_DES3_KEY_GEN", "CKM_DES_ECB",
             "CKM_DES_CBC", "CKM_DES_MAC_GENERAL", "CKM_DES_MAC", "CKM_DES3_ECB", "CKM_DES3_CBC",
             "CKM_DES3_MAC_GENERAL", "CKM_DES3_MAC", "CKM_AES_KEY_GEN", "CKM_AES_ECB",
             "CKM_AES_CBC", "CKM_AES_MAC", "CKM_AES_MAC_GENERAL"}
digests = {"CKM_SHA_1", "CKM_MD5", "CKM_SHA256", "CKM_SHA384", "CKM_SHA512", "CKM_SHA_1_HMAC",
           "CKM_SHA256_HMAC", "CKM_SHA384_HMAC", "CKM_SHA512_HMAC", "CKM_MD5_HMAC"}
mechanisms = lib.getMechanismList(slot)
check("the mechanism list (%d entries)" % len(mechanisms),
      sorted(mechanisms) == sorted(rsa | symmetric | digests))
info = lib.getMechanismInfo(slot, "CKM_RSA_PKCS")
uses = (PyKCS11.CKF_HW | PyKCS11.CKF_ENCRYPT | PyKCS11.CKF_DECRYPT | PyKCS11.CKF_SIGN
        | PyKCS11.CKF_VERIFY)
check("RSA PKCS: 1024 to 2048 bits", (info.ulMinKeySize, info.ulMaxKeySize) == (1024, 2048))
check("RSA PKCS: in hardware, encrypts, decrypts, signs, verifies", info.flags & uses == uses)
info = lib.getMechanismInfo(slot, "CKM_RSA_PKCS_KEY_PAIR_GEN")
check("the RSA key pair generation", info.flags & PyKCS11.CKF_GENERATE_KEY_PAIR
      and not info.flags & PyKCS11.CKF_SIGN)
info = lib.getMechanismInfo(slot, "CKM_SHA256")
check("SHA-256 digests and has no key sizes",
      info.flags & PyKCS11.CKF_DIGEST and (info.ulMinKeySize, info.ulMaxKeySize) == (0, 0))
refused("a mechanism the token lacks", PyKCS11.CKR_MECHANISM_INVALID,
        lambda: lib.getMechanismInfo(slot, "CKM_ECDSA"))

# Login and logout.
session = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
check("the session starts public", session.getSessionInfo().state == CKS_RW_PUBLIC_SESSION)
refused("a wrong PIN", PyKCS11.CKR_PIN_INCORRECT, lambda: session.login("777111"))
session.login(user_pin)
check("the user's session", session.getSessionInfo().state == CKS_RW_USER_FUNCTIONS)
session.logout()
check("public again after the logout", session.getSessionInfo().state == CKS_RW_PUBLIC_SESSION)
# The library's logout does not ask whether anybody is logged in: a second one succeeds too.
session.logout()
check("a second logout leaves the session public",
      session.getSessionInfo().state == CKS_RW_PUBLIC_SESSION)

# A token object and a session object, found by templates.
session.login(user_pin)
on_token = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA),
                                 (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True),
                                 (PyKCS11.CKA_LABEL, "py token"),
                                 (PyKCS11.CKA_APPLICATION, "p bench"),
                                 (PyKCS11.CKA_VALUE, b"kept on the card")])
in_session = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA),
                                   (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_PRIVATE, False),
                                   (PyKCS11.CKA_LABEL, "py session"),
                                   (PyKCS11.CKA_VALUE, b"only in the session")])
check("both data objects", labels(session, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)])
      == ["py session", "py token"])
check("the token object by CKA_TOKEN", labels(session, [(PyKCS11.CKA_TOKEN, True)]) == ["py token"])
check("the session object by CKA_TOKEN",
      labels(session, [(PyKCS11.CKA_TOKEN, False)]) == ["py session"])
check("a template of class, label and value",
      labels(session, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_LABEL, "py token"),
                       (PyKCS11.CKA_VALUE, b"kept on the card")]) == ["py token"])
check("a template no object matches",
      labels(session, [(PyKCS11.CKA_LABEL, "py token"), (PyKCS11.CKA_PRIVATE, False)]) == [])
check("no certificate", labels(session, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)]) == [])
check("the token object's value and application",
      [bytes(v) if isinstance(v, (list, tuple)) else v for v in session.getAttributeValue(
          on_token, [PyKCS11.CKA_VALUE, PyKCS11.CKA_APPLICATION])]
      == [b"kept on the card", "p bench"])

# The value's length asked first, then a buffer one byte short.
template = LowLevel.ckattrlist(1)
template[0].SetType(PyKCS11.CKA_VALUE)
rv = lib.lib.C_GetAttributeValue(session.session, on_token, template)
check("the length asked without a buffer", rv == PyKCS11.CKR_OK and template[0].GetLen() == 16)
template = LowLevel.ckattrlist(1)
template[0].SetType(PyKCS11.CKA_VALUE)
template[0].Reserve(15)
rv = lib.lib.C_GetAttributeValue(session.session, on_token, template)
check("a buffer one byte short", rv == PyKCS11.CKR_BUFFER_TOO_SMALL)

# The token object's label changed, seen by a second session.
session.setAttributeValue(on_token, [(PyKCS11.CKA_LABEL, "py renamed")])
check("the new label is read", session.getAttributeValue(on_token, [PyKCS11.CKA_LABEL])
      == ["py renamed"])
second = lib.openSession(slot, CKF_SERIAL_SESSION)
check("the second session finds it by its new label",
      labels(second, [(PyKCS11.CKA_LABEL, "py renamed")]) == ["py renamed"])
check("and not by the old one", labels(second, [(PyKCS11.CKA_LABEL, "py token")]) == [])
# Session objects belong to the session that made them.
check("the other session's session object is not the second session's",
      labels(second, [(PyKCS11.CKA_TOKEN, False)]) == [])
check("the first session still finds it",
      labels(session, [(PyKCS11.CKA_TOKEN, False)]) == ["py session"])
second.closeSession()

session.destroyObject(in_session)
check("the session object is destroyed", labels(session, [(PyKCS11.CKA_TOKEN, False)]) == [])
session.destroyObject(on_token)
check("the token object is destroyed", labels(session, [(PyKCS11.CKA_TOKEN, True)]) == [])
session.logout()
session.closeSession()

# The token object is gone from the card, not only from this process's list.
session = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
session.login(user_pin)
check("no data object left", labels(session, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)]) == [])
session.logout()

# The SO sets a new user PIN; the user changes it.
refused("a PIN initialisation by the user", PyKCS11.CKR_USER_NOT_LOGGED_IN,
        lambda: session.initPin("802461"))
session.login(so_pin, user_type=CKU_SO)
check("the SO's session", session.getSessionInfo().state == CKS_RW_SO_FUNCTIONS)
session.initPin("802461")
session.logout()
refused("the user PIN before the initialisation", PyKCS11.CKR_PIN_INCORRECT,
        lambda: session.login(user_pin))
session.login("802461")
check("the user logs in with the PIN the SO set",
      session.getSessionInfo().state == CKS_RW_USER_FUNCTIONS)
session.setPin("802461", "135790")
session.logout()
refused("the PIN before the change", PyKCS11.CKR_PIN_INCORRECT, lambda: session.login("802461"))
session.login("135790")
check("the changed PIN logs in", session.getSessionInfo().state == CKS_RW_USER_FUNCTIONS)
session.logout()
session.closeSession()

refused("still no slot event without blocking", PyKCS11.CKR_NO_EVENT,
        lambda: lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK))

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
