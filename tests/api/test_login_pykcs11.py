#!/usr/bin/python3
# PyKCS11 logs in and out of libZETP11 on the bench card (SO PIN 87654321): the login shared by
# the token's sessions, a wrong PIN and one too long, the PIN change,
# the SO's login and the user PIN set by it.
#   usage: test_login_pykcs11.py LIBZETP11.so USER_PIN
import subprocess
import sys

import PyKCS11
from PyKCS11.LowLevel import (CKF_RW_SESSION, CKF_SERIAL_SESSION, CKS_RO_PUBLIC_SESSION,
                              CKS_RO_USER_FUNCTIONS, CKS_RW_PUBLIC_SESSION, CKS_RW_SO_FUNCTIONS,
                              CKS_RW_USER_FUNCTIONS, CKU_SO, CKU_USER)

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
        check("%s answers %s" % (what, PyKCS11.CKR[code]), e.value == code)


lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
pin = sys.argv[2]
rw = lib.openSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION)
ro = lib.openSession(0, CKF_SERIAL_SESSION)
check("sessions start public", rw.getSessionInfo().state == CKS_RW_PUBLIC_SESSION
      and ro.getSessionInfo().state == CKS_RO_PUBLIC_SESSION)

refused("a wrong PIN", PyKCS11.CKR_PIN_INCORRECT, lambda: rw.login("0000"))
refused("a PIN of 25 bytes", PyKCS11.CKR_PIN_LEN_RANGE, lambda: rw.login("1" * 25))
rw.login(pin)
check("the login holds for every session of the token",
      rw.getSessionInfo().state == CKS_RW_USER_FUNCTIONS
      and ro.getSessionInfo().state == CKS_RO_USER_FUNCTIONS)
refused("a second login", PyKCS11.CKR_USER_ALREADY_LOGGED_IN, lambda: ro.login(pin))
ro.logout()
check("one logout ends it everywhere", rw.getSessionInfo().state == CKS_RW_PUBLIC_SESSION)

refused("a PIN change in a read-only public session", PyKCS11.CKR_SESSION_READ_ONLY,
        lambda: ro.setPin(pin, "112358"))
rw.setPin(pin, "112358")
refused("the old PIN after the change", PyKCS11.CKR_PIN_INCORRECT, lambda: rw.login(pin))

# Another process changes the PIN under this process's login.
rw.login("112358")
other = subprocess.run(["pkcs11-tool", "--module", sys.argv[1], "--login", "--pin", "112358",
                        "--change-pin", "--new-pin", "670251"], capture_output=True, text=True)
print(other.stdout + other.stderr)
check("another process changes the PIN", other.returncode == 0)
refused("the next PIN change on the old login", PyKCS11.CKR_PIN_INCORRECT,
        lambda: rw.setPin("112358", "555555"))
check("that logged this process out", rw.getSessionInfo().state == CKS_RW_PUBLIC_SESSION)
rw.login("670251")
rw.logout()

refused("a PIN initialisation without the SO", PyKCS11.CKR_USER_NOT_LOGGED_IN,
        lambda: rw.initPin("428193"))
ro.closeSession()
rw.login("87654321", user_type=CKU_SO)
check("the SO's session", rw.getSessionInfo().state == CKS_RW_SO_FUNCTIONS)
rw.initPin("428193")
rw.logout()
rw.login("428193")
check("the user logs in with the PIN the SO set",
      rw.getSessionInfo().state == CKS_RW_USER_FUNCTIONS)
rw.logout()
rw.closeSession()

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
