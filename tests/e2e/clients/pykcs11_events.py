#!/usr/bin/python3
# PyKCS11 waits for card events through libZETP11 on a bench whose readers start empty: the
# script inserts the simulated token card into reader 00 00 itself, then removes and inserts it
# again, and finally puts a second card into reader 00 01. Each blocking waitForSlotEvent returns
# the slot of the event (the event comes a second after the call began), the slot and token
# information follow the card, a removal ends the sessions and the login, and every event is
# reported once. pykcs11_events.sh bounds the script: a wait that never returns has the stacks
# printed and ends the script.
#   usage: pykcs11_events.py LIBZETP11.so CARDSIM_PCSC   (inside a bench started with --cards 0)
import os
import subprocess
import sys

import PyKCS11

from e2e_checks import check, code_of, failures


def later(command):
    """Runs the shell command a second from now, beside the blocking wait."""
    return subprocess.Popen(["sh", "-c", "sleep 1; " + command])


def present(slot):
    return "CKF_TOKEN_PRESENT" in lib.getSlotInfo(slot).flags2text()


def wait_event(what, want_slot):
    slot = lib.waitForSlotEvent()
    check("%s: the blocking wait returns slot %d (%d)" % (what, want_slot, slot), slot == want_slot)
    check("%s: reported once" % what,
          code_of(lambda: lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK)) == PyKCS11.CKR_NO_EVENT)


lib_path, pcsc_tool = sys.argv[1], sys.argv[2]
sim = os.environ["ZET_BENCH_SIM"]

lib = PyKCS11.PyKCS11Lib()
lib.load(lib_path)
check("two empty readers", lib.getSlotList() == [0, 1] and lib.getSlotList(tokenPresent=True) == [])
while code_of(lambda: lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK)) == PyKCS11.CKR_OK:
    pass
check("no event before the first card",
      code_of(lambda: lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK)) == PyKCS11.CKR_NO_EVENT)

# The first card goes in: exec keeps the shell's pid, which is then the card's.
card = later("exec %s --port 35963 --token" % sim)
wait_event("insertion into an empty reader", 0)
subprocess.run([pcsc_tool, "wait", "1", "10000"], check=False, stdout=subprocess.DEVNULL)
check("the slot shows the token", present(0))
check("the token's label", lib.getTokenInfo(0).label.strip() == "NIMBA test token")
session = lib.openSession(0, PyKCS11.CKF_RW_SESSION)
session.login("1234")
check("logged in on the inserted card",
      session.getSessionInfo().state == PyKCS11.CKS_RW_USER_FUNCTIONS)

later("kill -USR1 %d" % card.pid)
wait_event("removal", 0)
check("the slot shows no token", not present(0))
rv = code_of(lambda: lib.getTokenInfo(0))
check("no token information (%s)" % PyKCS11.CKR.get(rv, rv), rv == PyKCS11.CKR_TOKEN_NOT_PRESENT)
rv = code_of(session.getSessionInfo)
check("the session ended with the card (%s)" % PyKCS11.CKR.get(rv, rv),
      rv == PyKCS11.CKR_SESSION_HANDLE_INVALID)
check("the reader stays", lib.getSlotList() == [0, 1] and lib.getSlotList(tokenPresent=True) == [])

later("kill -USR2 %d" % card.pid)
wait_event("insertion again", 0)
subprocess.run([pcsc_tool, "wait", "1", "10000"], check=False, stdout=subprocess.DEVNULL)
check("the token is back", present(0) and lib.getTokenInfo(0).label.strip() == "NIMBA test token")
session = lib.openSession(0, PyKCS11.CKF_RW_SESSION)
check("a new session starts public",
      session.getSessionInfo().state == PyKCS11.CKS_RW_PUBLIC_SESSION)
session.login("1234")
check("and logs in again", session.getSessionInfo().state == PyKCS11.CKS_RW_USER_FUNCTIONS)
session.logout()
session.closeSession()

second = later("exec %s --port 35964 --serial 4E494D4200000002 --token" % sim)
wait_event("a card in the second reader", 1)
subprocess.run([pcsc_tool, "wait", "2", "10000"], check=False, stdout=subprocess.DEVNULL)
check("both slots show a token", lib.getSlotList(tokenPresent=True) == [0, 1])
check("the second card's serial",
      lib.getTokenInfo(1).serialNumber.strip() == "4E494D4200000002")

lib = None  # C_Finalize
for p in (card, second):
    p.terminate()
    p.wait()
if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
