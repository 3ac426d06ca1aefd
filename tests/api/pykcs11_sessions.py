#!/usr/bin/python3
# PyKCS11 as an application uses libZETP11: library, slot and token information, read-only and
# read-write sessions, their information, closing one and closing all.
#   usage: pykcs11_sessions.py LIBZETP11.so
import sys

import PyKCS11

failures = []


def check(what, condition):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
info = lib.getInfo()
check("library description", info.libraryDescription.strip() == "ZET Cryptoki")
check("manufacturer", info.manufacturerID.strip() == "Korvel Smartcard Solutions")
check("cryptoki 2.20", info.cryptokiVersion == (2, 20))
check("library 3.1", info.libraryVersion == (3, 1))

slots = lib.getSlotList()
present = lib.getSlotList(tokenPresent=True)
check("two readers, ids from 0", slots == [0, 1])
check("one card", present == [0])
slot = lib.getSlotInfo(0)
check("reader name blank padded", slot.slotDescription == "Virtual PCD 00 00".ljust(64))
check("slot flags", set(slot.flags2text()) ==
      {"CKF_TOKEN_PRESENT", "CKF_REMOVABLE_DEVICE", "CKF_HW_SLOT"})
empty = lib.getSlotInfo(1)
check("empty reader has no token", "CKF_TOKEN_PRESENT" not in empty.flags2text())
token = lib.getTokenInfo(0)
check("token initialised", "CKF_TOKEN_INITIALIZED" in token.flags2text())
try:
    lib.getTokenInfo(1)
    check("no token in the empty reader", False)
except PyKCS11.PyKCS11Error as e:
    check("no token in the empty reader", e.value == PyKCS11.CKR_TOKEN_NOT_PRESENT)
try:
    lib.getSlotInfo(7)
    check("unknown slot", False)
except PyKCS11.PyKCS11Error as e:
    check("unknown slot", e.value == PyKCS11.CKR_SLOT_ID_INVALID)

ro = lib.openSession(0)
rw = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
ro_info = ro.getSessionInfo()
rw_info = rw.getSessionInfo()
check("read-only public session", ro_info.state == PyKCS11.CKS_RO_PUBLIC_SESSION and
      ro_info.flags == PyKCS11.CKF_SERIAL_SESSION and ro_info.slotID == 0)
check("read-write public session", rw_info.state == PyKCS11.CKS_RW_PUBLIC_SESSION and
      rw_info.flags == PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
try:
    lib.openSession(1)
    check("no session on an empty reader", False)
except PyKCS11.PyKCS11Error as e:
    check("no session on an empty reader", e.value == PyKCS11.CKR_TOKEN_NOT_PRESENT)

ro.closeSession()
try:
    ro.closeSession()
    check("a second close is refused", False)
except PyKCS11.PyKCS11Error as e:
    check("a second close is refused", e.value == PyKCS11.CKR_SESSION_HANDLE_INVALID)
check("the other session stays", rw.getSessionInfo().state == PyKCS11.CKS_RW_PUBLIC_SESSION)
lib.closeAllSessions(0)
try:
    rw.getSessionInfo()
    check("close-all ends the session", False)
except PyKCS11.PyKCS11Error as e:
    check("close-all ends the session", e.value == PyKCS11.CKR_SESSION_HANDLE_INVALID)
again = lib.openSession(0)
check("a new session after close-all", again.getSessionInfo().state ==
      PyKCS11.CKS_RO_PUBLIC_SESSION)
again.closeSession()
sys.exit(1 if failures else 0)
