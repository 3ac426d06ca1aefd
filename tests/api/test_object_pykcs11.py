#!/usr/bin/python3
# PyKCS11 as an application finds, reads, creates, changes and destroys objects through
# libZETP11 on the bench card laid by the bench program (user PIN 1234).
#   usage: test_object_pykcs11.py LIBZETP11.so
import sys

import PyKCS11
from PyKCS11 import LowLevel

failures = []


def check(what, condition):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def labels(session, template):
    return [session.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0]
            for o in session.findObjects(template)]


def expect_error(what, code, f):
    try:
        f()
        check(what, False)
    except PyKCS11.PyKCS11Error as e:
        check(what, e.value == code)


lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)

check("public objects without a login", labels(session, []) == ["bench data", "bench cert"])
check("a template of one class",
      labels(session, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)]) == ["bench cert"])
check("nothing private without a login", labels(session, [(PyKCS11.CKA_PRIVATE, True)]) == [])
check("a prefix of the marked id",
      labels(session, [(PyKCS11.CKA_ID, (0x61, 0x62))]) == ["bench cert"])

data = session.findObjects([(PyKCS11.CKA_LABEL, "bench data")])[0]
value = session.getAttributeValue(data, [PyKCS11.CKA_VALUE])[0]
check("a value read with its length asked first", bytes(value) == b"hello")
cert = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])[0]
check("the id without its marker",
      bytes(session.getAttributeValue(cert, [PyKCS11.CKA_ID])[0]) == b"abc")
# A type the object does not have: PyKCS11 reads the entries one by one and gives None for it.
check("an unknown type", session.getAttributeValue(
    data, [PyKCS11.CKA_LABEL, PyKCS11.CKA_MODULUS]) == ["bench data", None])

# A short buffer through the low-level binding: the entry's length becomes unavailable.
template = LowLevel.ckattrlist(1)
template[0].SetType(PyKCS11.CKA_VALUE)
template[0].Reserve(2)
rv = lib.lib.C_GetAttributeValue(session.session, data, template)
check("a short buffer", rv == PyKCS11.CKR_BUFFER_TOO_SMALL)

# A session object made, changed and destroyed.
made = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA),
                             (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_PRIVATE, False),
                             (PyKCS11.CKA_LABEL, "made by python"),
                             (PyKCS11.CKA_VALUE, b"123")])
check("the session object is found",
      labels(session, [(PyKCS11.CKA_TOKEN, False)]) == ["made by python"])
session.setAttributeValue(made, [(PyKCS11.CKA_LABEL, "renamed")])
check("its label changed", labels(session, [(PyKCS11.CKA_TOKEN, False)]) == ["renamed"])
session.destroyObject(made)
check("it is gone", labels(session, [(PyKCS11.CKA_TOKEN, False)]) == [])
expect_error("a private object needs a login", PyKCS11.CKR_USER_NOT_LOGGED_IN,
             lambda: session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA),
                                           (PyKCS11.CKA_TOKEN, False)]))

session.login("1234")
check("the private object after the login",
      labels(session, [(PyKCS11.CKA_PRIVATE, True)]) == ["bench secret"])
check("everything after the login",
      labels(session, []) == ["bench data", "bench secret", "bench cert"])
session.logout()
check("the logout hides it again", labels(session, [(PyKCS11.CKA_PRIVATE, True)]) == [])
session.closeSession()
sys.exit(1 if failures else 0)
