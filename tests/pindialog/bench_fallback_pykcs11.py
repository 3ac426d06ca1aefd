#!/usr/bin/python3
# PyKCS11 on libZETP11 with the dialog library installed and no display: login(None) asks the
# dialog library, which shows nothing and leaves the login failed (CKR_FUNCTION_FAILED); the
# script goes on and logs in with the PIN.
#   usage: bench_fallback_pykcs11.py LIBZETP11.so USER_PIN
import os
import sys

import PyKCS11

for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
    if name in os.environ:
        print("FAIL %s is set" % name)
        sys.exit(1)

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
rc = 0
try:
    session.login(None)
    print("FAIL login(None) logged in")
    rc = 1
except PyKCS11.PyKCS11Error as e:
    if e.value == PyKCS11.CKR_FUNCTION_FAILED:
        print("ok   login(None) without a display: CKR_FUNCTION_FAILED")
    else:
        print("FAIL login(None): %s" % e)
        rc = 1
# The library was there to ask: libZETP11 loaded it for this login.
with open("/proc/self/maps") as maps:
    if "libZetPinDialog.so" in maps.read():
        print("ok   the dialog library was loaded and showed nothing")
    else:
        print("FAIL the dialog library was not loaded")
        rc = 1
session.login(sys.argv[2])
print("ok   the script goes on: the login with the PIN")
session.logout()
session.closeSession()
sys.exit(rc)
