# The checks the PyKCS11 scenarios share: one line per check ("ok   WHAT" / "FAIL WHAT"), the
# failed ones counted, and the return code of a call that may raise.
import PyKCS11

failures = []


def check(what, condition):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def code_of(call):
    try:
        call()
    except PyKCS11.PyKCS11Error as e:
        return e.value
    return PyKCS11.CKR_OK
