// The layer's unlock flows (with the PUK typed in the tool, with the card's challenge/response
// administrator key, with an administrator card), the administrator-card login and the
// biometric operations kept for the same service.
#include "ZOLV/PkcsLayer.h"

#include "MasterKeysCard.h"
#include "ZOLV/PkcsLayerInternal.h"
#include "services/WipedBytes.h"
#include "services/zetPkcs11.h"
#include "zetPinDialog.h"

#include <string.h>

#include <cstring>

using namespace PkcsLayerInternal;

namespace {

// The unlock record with the typed PUK and PIN; wiped however the flow ends.
struct WipedInitPINData {
    zetInitPINData data;
    // Zeroing first matters because some flows, such as the biometric one, do not fill the record
    // at all.
    WipedInitPINData() { std::memset(&data, 0, sizeof data); }
    // explicit_bzero is used because the compiler may drop an ordinary memset on an object that is
    // about to disappear, and the PUK and PIN would then stay in memory.
    ~WipedInitPINData() { explicit_bzero(&data, sizeof data); }
    // Copying is forbidden so that the secrets exist in one record that wipes itself.
    WipedInitPINData(const WipedInitPINData&) = delete;
    WipedInitPINData& operator=(const WipedInitPINData&) = delete;
};

// Results after which the holder may type again. A locked PIN is not among them, so it ends the
// retry loops.
bool IsRetryPin(CK_RV rv)
{
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE;
}

// PKCS#11 shares the login state among the sessions an application has on a token. A login made
// through another session therefore answers "already logged in", which is as good as a fresh login
// here.
bool LoggedIn(CK_RV rv)
{
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

// Shows the tool's PUK dialog for the record; true when the holder confirmed.
bool AskPuk(WipedInitPINData& record)
{
    // A second showing starts from empty answer fields.
    explicit_bzero(record.data.pin_data, sizeof record.data.pin_data);
    explicit_bzero(record.data.old_pin_data, sizeof record.data.old_pin_data);
    record.data.pin_data_size = 0;
    record.data.old_pin_data_size = 0;
    // Preset to failure, so a dialog that returns without setting a status counts as not
    // confirmed.
    record.data.status = PB_STATUS_FAIL;
    zetSetPukPIN(record.data);
    zetCancelDialog(0);
    return record.data.status == PB_STATUS_OK;
}

} // namespace

// Unlocks with a PUK typed in the tool. AskPuk fills one record with the PUK and the new PIN; the
// PUK is then checked by an SO login or by _C_InitPIN4, depending on the kind of PIN. The
// biometric branch shows no PUK dialog and logs in with a null PIN.
long PkcsLayer::UnlockPINnoAdmin(curPin cur, bool pin, bool sig, bool bio, bool synch,
                                 bool pinExist, bool sigExist, const char* label, int labelLen)
{
    bool haveSession = false;
    try {
        CK_FUNCTION_LIST& f = Functions(m_pFunctionList);
        m_hSession = 0;
        if (f.C_OpenSession(g_userSlotID, kSessionFlags, nullptr, nullptr, &m_hSession) != CKR_OK)
            return 9;
        // Tells the catch block whether the failure came after the session was opened, which gives
        // 9, or before that, where the stored result is passed on.
        haveSession = true;
        // Every end of the flow closes the session, so that no SO login outlives it.
        struct Closer {
            CK_FUNCTION_LIST& f;
            CK_SESSION_HANDLE h;
            // Runs on each return and also when an exception leaves the block. The handle is a
            // copy, so it still names this session if m_hSession changes.
            ~Closer() { f.C_CloseSession(h); }
        } closer{f, m_hSession};
        WipedInitPINData record;
        rv = CKR_OK;
        if (cur.PIN || cur.SIG) {
            zetInitPINData& d = record.data;
            d.pinType = cur.PIN ? 0 : 1;
            d.isSO = false;
            // The label field takes 32 bytes. A length of 40 is cut to 32, and -1 becomes 0, which
            // keeps memcpy from seeing a huge unsigned size.
            const int len = labelLen < 0 ? 0 : (labelLen > 32 ? 32 : labelLen);
            if (label != nullptr)
                std::memcpy(d.label_data, label, len);
            d.label_size = len;
            d.reserved1 = static_cast<long>(g_userSlotID);
            d.slotID = g_userSlotID;
            if (!AskPuk(record))
                return 23;
            // A signature PIN that is not synchronised skips the SO login, because _C_InitPIN4
            // below receives the PUK itself. In the other PIN cases the typed PUK is first checked
            // as the SO PIN.
            if (!(d.pinType == 1 && !synch)) {
                do {
                    rv = f.C_Login(m_hSession, CKU_SO, d.old_pin_data, d.old_pin_data_size);
                    if (rv == CKR_OK)
                        break;
                    if (IsCancel(rv) || rv == CKR_FUNCTION_FAILED)
                        return 23;
                    if (IsRetryPin(rv)) {
                        // The counter is read after the failed login, so the message shows the
                        // tries that are left now. Message 4 is chosen for a wrong length, 1 for
                        // the other refusals, and then the dialog opens again with empty fields.
                        unsigned int tries = TriesOf(g_userSlotID, CONTROL_GET_SO_PIN_INFO);
                        ZOLVMesg.ZOLVMessageBox(&tries, rv == CKR_PIN_LEN_RANGE ? 4 : 1);
                        if (!AskPuk(record))
                            return 23;
                    }
                } while (IsRetryPin(rv));
                if (!LoggedIn(rv)) {
                    if (IsCancel(rv))
                        return 23;
                    // In this flow the SO PIN is the PUK, so a lock is reported as 37.
                    // UnlockCRNoAdmin returns 20 for the same result of its login.
                    if (rv == CKR_PIN_LOCKED)
                        return 37;
                    if (rv == CKR_PIN_INVALID && pin)
                        return 28;
                    if (rv == CKR_PIN_LEN_RANGE)
                        return 34;
                    return 9;
                }
            }
        }
        // For a synchronised pair the standard C_InitPIN is used with the typed new PIN, for
        // either choice of cur. It needs the SO login made above.
        if ((cur.PIN || cur.SIG) && pinExist && sigExist && (sig || pin) && synch) {
            if (LoggedIn(rv))
                rv = f.C_InitPIN(m_hSession, record.data.pin_data, record.data.pin_data_size);
        } else if (cur.SIG) {
            if (_C_InitPIN4 == nullptr)
                throw LayerError();
            do {
                zetInitPINData& d = record.data;
                // Checks the PUK and sets the new signature PIN in one call, so a wrong PUK shows
                // up here and not at a login. For that reason this branch has a retry loop of its
                // own and reads the counter of the signature PUK.
                rv = _C_InitPIN4(m_hSession, d.old_pin_data, d.old_pin_data_size, d.pin_data,
                                 d.pin_data_size, 3, 0);
                if (rv == CKR_OK)
                    break;
                if (IsCancel(rv) || rv == CKR_FUNCTION_FAILED)
                    return 23;
                if (IsRetryPin(rv)) {
                    unsigned int tries = TriesOf(g_userSlotID, CONTROL_GET_DS_PUK_INFO);
                    ZOLVMesg.ZOLVMessageBox(&tries, rv == CKR_PIN_LEN_RANGE ? 4 : 1);
                    if (!AskPuk(record))
                        return 23;
                }
            } while (IsRetryPin(rv));
        } else if (pin) {
            if (LoggedIn(rv)) {
                if (_C_InitPIN3 == nullptr)
                    throw LayerError();
                rv = _C_InitPIN3(m_hSession, record.data.pin_data, record.data.pin_data_size, 1, 0);
            }
        } else if (bio) {
            // No PUK was asked for on this path, so the login passes a null PIN and leaves the
            // entry to the library.
            rv = f.C_Login(m_hSession, CKU_SO, nullptr, 0);
            if (LoggedIn(rv)) {
                if (_C_InitPIN3 == nullptr)
                    throw LayerError();
                rv = _C_InitPIN3(m_hSession, nullptr, 0, 3, 1);
            }
        }
        if (rv == CKR_OK)
            return 0;
        if (IsCancel(rv))
            return 23;
        if (rv == CKR_PIN_LOCKED)
            return 37;
        if (rv == CKR_PIN_INVALID && pin)
            return 28;
        if (rv == CKR_PIN_LEN_RANGE)
            return 34;
        if (rv == CKR_ZET_SYNCH_PIN_CHANGE_FAILED)
            return 36;
        return 9;
    } catch (...) {
        return haveSession ? 9 : static_cast<long>(rv);
    }
}

// The counterpart of UnlockPINnoAdmin for cards whose administrator key works by challenge and
// response. The tool's PUK dialog is not used: null PINs leave the entry to the library, and the
// label arguments are ignored.
long PkcsLayer::UnlockCRNoAdmin(curPin cur, bool pin, bool sig, bool bio, bool synch, bool pinExist,
                                bool sigExist, const char*, int)
{
    bool haveSession = false;
    try {
        CK_FUNCTION_LIST& f = Functions(m_pFunctionList);
        m_hSession = 0;
        if (f.C_OpenSession(g_userSlotID, kSessionFlags, nullptr, nullptr, &m_hSession) != CKR_OK)
            return 9;
        haveSession = true;
        struct Closer {
            CK_FUNCTION_LIST& f;
            CK_SESSION_HANDLE h;
            ~Closer() { f.C_CloseSession(h); }
        } closer{f, m_hSession};
        rv = CKR_OK;
        // The signature PIN is reset through _C_InitPIN4 without a prior SO login; the other cases
        // log in first.
        if (!cur.SIG) {
            do {
                rv = f.C_Login(m_hSession, CKU_SO, nullptr, 0);
                if (IsCancel(rv) || rv == CKR_FUNCTION_FAILED)
                    return 23;
                // Just a wrong PIN is tried again. Other refusals leave the loop and are
                // translated below, so a lock ends the flow with 20.
                if (rv == CKR_PIN_INCORRECT) {
                    unsigned int tries = TriesOf(g_userSlotID, CONTROL_GET_SO_PIN_INFO);
                    ZOLVMesg.ZOLVMessageBox(&tries, 1);
                }
            } while (rv == CKR_PIN_INCORRECT);
            if (!LoggedIn(rv)) {
                if (rv == CKR_PIN_LOCKED)
                    return 20;
                if (rv == CKR_PIN_INVALID && pin)
                    return 28;
                if (rv == CKR_PIN_LEN_RANGE)
                    return 34;
                return 9;
            }
        }
        if (cur.SIG) {
            if (_C_InitPIN4 == nullptr)
                throw LayerError();
            rv = _C_InitPIN4(m_hSession, nullptr, 0, nullptr, 0, 3, 0);
        } else if (pin) {
            if (_C_InitPIN3 == nullptr)
                throw LayerError();
            if (LoggedIn(rv))
                rv = _C_InitPIN3(m_hSession, nullptr, 0, 1, 0);
        } else if (bio) {
            if (_C_InitPIN3 == nullptr)
                throw LayerError();
            // The session was already logged in above, so this call normally answers
            // CKR_USER_ALREADY_LOGGED_IN. LoggedIn accepts that answer, and testing for CKR_OK
            // alone would skip the biometric reset.
            rv = f.C_Login(m_hSession, CKU_SO, nullptr, 0);
            if (LoggedIn(rv))
                rv = _C_InitPIN3(m_hSession, nullptr, 0, 3, 1);
        }
        if (rv == CKR_OK) {
            // The card took the new PIN, but its synchronised partner was not set with it: say
            // so instead of reporting the unlock as failed.
            if ((cur.PIN || cur.SIG) && pinExist && sigExist && (sig || pin) && synch)
                return 36;
            return 0;
        }
        if (IsCancel(rv)) {
            // The logout comes before the return because Closer then closes the session, after
            // which the handle can no longer be used. Its result is ignored, so the status stays
            // that of the unlock.
            f.C_Logout(m_hSession);
            return 23;
        }
        if (rv == CKR_ZET_SYNCH_PIN_CHANGE_FAILED) {
            f.C_Logout(m_hSession);
            return 36;
        }
        if (rv == CKR_PIN_LOCKED)
            return 37;
        if (rv == CKR_PIN_INVALID && pin)
            return 28;
        if (rv == CKR_PIN_LEN_RANGE)
            return 34;
        return 9;
    } catch (...) {
        return haveSession ? 9 : static_cast<long>(rv);
    }
}

// Finds the administrator card, opens a session on it and logs on, repeating after a wrong PIN. On
// success the session stays open in m_hSession, because Unlock needs it to compute the response
// and ends it afterwards.
long PkcsLayer::AdminCardLogin()
{
    try {
        CK_SLOT_ID adminSlot = 0;
        CK_RV result = ZETAdminFindAdmin("DUMMY", &adminSlot);
        if (result != CKR_OK) {
            InitializePKCS();
            return IsCancel(result) ? 23 : 21;
        }
        m_hSession = 0;
        result = ZETAdminOpenSession(&m_hSession, adminSlot);
        if (result != CKR_OK) {
            InitializePKCS();
            return IsCancel(result) ? 23 : static_cast<long>(result);
        }
        do {
            rv = ZETAdminCardLogon(m_hSession);
            // A locked PIN ends the loop at once, since another try cannot succeed. The session is
            // logged off and closed first, and 29 is the general status for a locked PIN.
            if (rv == CKR_PIN_LOCKED) {
                ZETAdminCardLogoff(m_hSession);
                ZETAdminCloseSession(m_hSession);
                return 29;
            }
            if (rv == CKR_PIN_INCORRECT) {
                // The holder logs on with the administrator card's own user PIN. The counter is
                // therefore read from adminSlot with the user PIN control, not from the slot of
                // the user card.
                unsigned int tries = TriesOf(adminSlot, CONTROL_GET_USER_PIN_INFO);
                ZOLVMesg.ZOLVMessageBox(&tries, 1);
            }
        } while (rv == CKR_PIN_INCORRECT);
        // The session is kept even if InitializePKCS fails and 10 is returned.
        if (rv == CKR_OK)
            return InitializePKCS() ? 0 : 10;
        InitializePKCS();
        ZETAdminCardLogoff(m_hSession);
        ZETAdminCloseSession(m_hSession);
        return IsCancel(rv) ? 23 : 21;
    } catch (...) {
        return 21;
    }
}

// Ends the session that AdminCardLogin left open: logoff first, while the handle is still valid,
// then close. Unlock calls it on its return paths after both success and failure.
void PkcsLayer::AdminLogoffSession()
{
    ZETAdminCardLogoff(m_hSession);
    ZETAdminCloseSession(m_hSession);
}

// Lets the administrator card compute the answer to the user card's 8-byte challenge. The card ID
// that Unlock stored in m_adminID goes along, with length 0 if it could not be read. raw is true
// for diversification data read from the card and false for data given by the caller.
long PkcsLayer::GetResponse(const unsigned char* challenge, const unsigned char* divData,
                            int divLen, bool raw, unsigned char* response,
                            unsigned int* responseLen)
{
    *responseLen = kResponseRoom;
    const CK_RV result = ZETAdminGetResponse(
        m_hSession, challenge, 8, divData, divLen < 0 ? 0 : static_cast<unsigned>(divLen), raw,
        m_adminID, static_cast<unsigned>(m_AdminIDLen), response, responseLen);
    // The reported length is compared with the 20 bytes of room, so a larger value cannot be used
    // later as a copy length.
    if (result == CKR_OK && *responseLen > kResponseRoom)
        return 5;
    return result == CKR_OK ? 0 : 5;
}

// Needs a successful AdminCardLogin before it, and userPinTypeAndStat filled by
// GetPINsTypeAndStat. It gathers the card's ID and diversification data, takes a challenge from
// the user card, has the administrator card answer it and passes the answer to UnlockPINChallenge.
long PkcsLayer::Unlock(const unsigned char* newPIN, int newPINLen, bool unlockPIN, bool unlockBio,
                       const unsigned char* divData, int divLen)
{
    try {
        // Cleared first, so that the ID of a previously handled card cannot enter the response for
        // this one.
        m_AdminIDLen = 0;
        std::memset(m_adminID, 0, sizeof m_adminID);
        OSServices::WipedBytes divBuffer(24, 0);
        bool cardDivData = false;
        // Takes over what CheckUserPinInfo found out about the signature PIN. UnlockPINChallenge
        // uses both flags to decide whether it reports 36 after the PIN step.
        userPinTypeAndStat.SIGexists = m_IsDsSupported;
        userPinTypeAndStat.SIG_PIN_Synched = m_IsSynchronized;
        char readerName[kReaderNameRoom] = {};
        if (ConvertSlotidToReaderName(g_userSlotID, readerName, sizeof readerName) != 0) {
            AdminLogoffSession();
            return 9;
        }
        CK_SESSION_HANDLE hUser = 0;
        CK_OBJECT_HANDLE hAdminID = 0, hDivData = 0;
        // A failure here does not end the flow: the ID length stays 0, and the diversification
        // data may still come from a control.
        bool userOpen = ZETUserSetHandle(readerName, &hUser, &hAdminID, &hDivData) == CKR_OK;
        if (userOpen) {
            int idLen = 0;
            m_AdminIDLen = ZETUserGetAdminID(hUser, hAdminID, m_adminID, &idLen) == CKR_OK ? 8 : 0;
        }
        // A length of 0 means that the caller has no diversification data, so the card is asked.
        // Otherwise the caller's data is used and the card's own data is not read.
        if (divLen == 0) {
            CK_ULONG len = 8;
            // The control's answer counts if it is not empty and its first byte is not 0. An
            // answer of 8 bytes starting with 0 leads to the second source, the data object read
            // through the user-card session.
            if (Control(g_userSlotID, CONTROL_GET_DIVERSIFY_DATA, divBuffer.data(), &len) ==
                    CKR_OK &&
                len > 0 && divBuffer[0] != 0) {
                cardDivData = true;
            } else {
                if (!userOpen)
                    userOpen = ZETUserSetHandle(readerName, &hUser, &hAdminID, &hDivData) == CKR_OK;
                int len8 = 8;
                if (userOpen &&
                    ZETUserGetDivData(hUser, hDivData, divBuffer.data(), &len8) == CKR_OK)
                    cardDivData = true;
            }
        }
        // The user-card session is closed before the challenge is requested. If that fails, the
        // flow stops with 5 and no challenge is left waiting.
        if (userOpen && ZETUserCloseHandle(hUser) != CKR_OK) {
            AdminLogoffSession();
            return 5;
        }
        unsigned char challenge[8] = {};
        CK_ULONG challengeLen = sizeof challenge;
        if (Control2(readerName, CONTROL_GET_CHALLENGE, challenge, &challengeLen) != CKR_OK) {
            AdminLogoffSession();
            return 11;
        }
        OSServices::WipedBytes response(kResponseRoom, 0);
        unsigned int responseLen = 0;
        const long got =
            cardDivData
                ? GetResponse(challenge, divBuffer.data(), 8, true, response.data(), &responseLen)
                : GetResponse(challenge, divData, divLen, false, response.data(), &responseLen);
        if (got != 0) {
            AdminLogoffSession();
            // The card has already issued a challenge that will not be answered now, so it is
            // withdrawn. The result of that step does not change the returned 5.
            CancellGetChallenge();
            return 5;
        }
        const long result =
            UnlockPINChallenge(g_userSlotID, readerName, response.data(), responseLen, newPIN,
                               newPINLen, userPinTypeAndStat, unlockPIN, unlockBio);
        // Runs after success and failure alike, so the administrator's session does not outlast
        // one unlock.
        AdminLogoffSession();
        return result;
    } catch (...) {
        try {
            // Guarded by its own try block, because an exception thrown inside a handler would
            // otherwise leave the function instead of becoming status 11.
            AdminLogoffSession();
        } catch (...) {
        }
        return 11;
    }
}

// Proves the administrator's right with the response and then resets what is blocked. A PIN or
// biometric reset needs three things: the item exists, it is blocked and the caller asked for it.
// If none applies, the result is 0 after a successful authentication.
long PkcsLayer::UnlockPINChallenge(CK_SLOT_ID userSlot, const char* readerName,
                                   const unsigned char* response, unsigned int responseLen,
                                   const unsigned char* newPIN, int newPINLen,
                                   PinsTypeAndStatus state, bool unblockPIN, bool unblockBio)
{
    CK_SESSION_HANDLE s = 0;
    try {
        CK_FUNCTION_LIST& f = Functions(m_pFunctionList);
        // The copies hold 17 bytes, fewer than the 20 that GetResponse allows. A response of 18
        // bytes passes there but ends here with 9, before anything is copied or a session is
        // opened.
        if (responseLen > kCopyRoom || newPINLen < 0 ||
            static_cast<unsigned>(newPINLen) > kCopyRoom)
            return 9;
        OSServices::WipedBytes responseCopy(kCopyRoom, 0);
        OSServices::WipedBytes pinCopy(kCopyRoom, 0);
        if (response != nullptr)
            std::memcpy(responseCopy.data(), response, responseLen);
        if (newPIN != nullptr)
            std::memcpy(pinCopy.data(), newPIN, newPINLen);
        if (f.C_OpenSession(userSlot, kSessionFlags, nullptr, nullptr, &s) != CKR_OK)
            return 9;
        auto closeSession = [&]() {
            if (s != 0)
                f.C_CloseSession(s);
            // Zeroing the handle keeps the catch block from closing the session a second time.
            s = 0;
        };
        CK_ULONG len = 8;
        // This authentication must succeed before the reset calls below. It sends the first 8
        // bytes of the response copy, as set in len.
        if (Control2(readerName, CONTROL_EXTERNAL_AUTHENTICATE, responseCopy.data(), &len) !=
            CKR_OK) {
            closeSession();
            return 9;
        }
        if (_C_InitPIN3 == nullptr)
            throw LayerError();
        if (state.PINexists && state.PINblocked && unblockPIN) {
            long status = 0;
            do {
                rv = _C_InitPIN3(s, nullptr, 0, 1, 0);
                if (rv == CKR_OK)
                    break;
                if (IsCancel(rv)) {
                    status = 23;
                    break;
                }
                if (rv == CKR_ZET_SYNCH_PIN_CHANGE_FAILED) {
                    status = 36;
                    break;
                }
                // A refused new PIN leads to message 4 for its length or 5 for its content, and
                // the loop lets the holder enter another. Other errors set a status and leave the
                // loop.
                if (rv == CKR_PIN_LEN_RANGE) {
                    ZOLVMesg.ZOLVMessageBox(nullptr, 4);
                } else if (rv == CKR_PIN_INVALID) {
                    ZOLVMesg.ZOLVMessageBox(nullptr, 5);
                } else {
                    status = 9;
                    break;
                }
            } while (rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE);
            // The administrator's rights on the user card end with the PIN step.
            CK_ULONG zero = 0;
            Control2(readerName, CONTROL_CLEAR_EXTERNAL_AUTHENTICATE, nullptr, &zero);
            // Tested after the rights have been cleared, so they end when the PIN step fails as
            // well.
            if (status != 0) {
                closeSession();
                return status;
            }
            // The user PIN has been reset at this point, but its synchronised signature PIN was
            // not set with it. 36 reports that, and the biometric step below is not reached.
            if (state.SIGexists && state.SIG_PIN_Synched) {
                closeSession();
                return 36;
            }
        }
        if (state.BIOexists && state.BIOblocked && unblockBio) {
            rv = _C_InitPIN3(s, nullptr, 0, 3, 1);
            if (rv != CKR_OK) {
                CK_ULONG one = 1;
                Control2(readerName, CONTROL_END_TRANSACTION, nullptr, &one);
                closeSession();
                return 9;
            }
        }
        closeSession();
        return 0;
    } catch (...) {
        try {
            CK_ULONG one = 1;
            // Calls the entry point directly after a null test. Control2 would throw if it is
            // missing, and the session below would then stay open.
            if (_C_Control2 != nullptr)
                _C_Control2(readerName, CONTROL_END_TRANSACTION, nullptr, &one);
            if (s != 0 && m_pFunctionList != nullptr)
                m_pFunctionList->C_CloseSession(s);
        } catch (...) {
        }
        return 9;
    }
}

// Sends the card an 8-byte zero buffer with length 0 to end a pending challenge. It returns 0
// whatever the card answers; 11 stands for a missing reader name or an exception. The stored
// result in rv is overwritten.
long PkcsLayer::CancellGetChallenge()
{
    try {
        char readerName[kReaderNameRoom] = {};
        if (ConvertSlotidToReaderName(g_userSlotID, readerName, sizeof readerName) != 0)
            return 11;
        unsigned char buffer[8] = {};
        CK_ULONG len = 0;
        rv = Control2(readerName, CONTROL_EXTERNAL_AUTHENTICATE_AND_UNBLOCK_USER_PIN, buffer, &len);
        return 0;
    } catch (...) {
        return 11;
    }
}

// Used when the layer shuts down. Besides the ZET calls it logs out and closes through the
// function list if a session handle is set. Exceptions stop here, so deInitializePKCS can go on
// with its remaining steps.
void PkcsLayer::AdminCardLogoff()
{
    try {
        ZETAdminCardLogoff(m_hSession);
        ZETAdminCloseSession(m_hSession);
        if (m_hSession != 0 && m_pFunctionList != nullptr) {
            m_pFunctionList->C_Logout(m_hSession);
            m_pFunctionList->C_CloseSession(m_hSession);
        }
    } catch (...) {
    }
}

// Refreshes the PIN state and answers from it. Card type 3 gives true, while types 4 and 5, which
// also have a PIN, give false. *bioOnly is written after a successful query alone, so the caller
// should initialise it.
long PkcsLayer::UserBioPinOnly(bool* bioOnly)
{
    const long status = GetPINsTypeAndStat(g_userSlotID);
    if (status == 0 && bioOnly != nullptr)
        *bioOnly = userPinTypeAndStat.BIOexists && !userPinTypeAndStat.PINexists;
    return status;
}

long PkcsLayer::BioEnrollnoAdmin()
{
    try {
        CK_FUNCTION_LIST& f = Functions(m_pFunctionList);
        if (f.C_OpenSession(g_userSlotID, kSessionFlags, nullptr, nullptr, &m_hSession) != CKR_OK)
            return 9;
        rv = f.C_Login(m_hSession, CKU_SO, nullptr, 0);
        // If the login gave anything but CKR_OK, enrolment is skipped and the login's result
        // decides the status. The last argument is 0 here, where the biometric unlock passes 1.
        if (rv == CKR_OK && _C_InitPIN3 != nullptr)
            rv = _C_InitPIN3(m_hSession, nullptr, 0, 3, 0);
        // Done after success and failure. The results are not stored, so the status below still
        // reflects the login or the enrolment.
        f.C_Logout(m_hSession);
        f.C_CloseSession(m_hSession);
        if (rv == CKR_OK)
            return 0;
        return IsCancel(rv) ? 23 : 9;
    } catch (...) {
        return 9;
    }
}

// Logs in to the user card as SO with a null PIN, so the library asks for it. On success the
// session stays open in m_hSession for the caller. The refusals handled inside the loop close it
// before returning.
long PkcsLayer::UserCardSOLogin()
{
    try {
        CK_FUNCTION_LIST& f = Functions(m_pFunctionList);
        CK_SESSION_INFO info;
        if (m_hSession != 0 && f.C_GetSessionInfo(m_hSession, &info) == CKR_OK &&
            info.state == CKS_RW_USER_FUNCTIONS)
            return 0;
        if (f.C_OpenSession(g_userSlotID, kSessionFlags, nullptr, nullptr, &m_hSession) != CKR_OK)
            return 21;
        for (;;) {
            rv = f.C_Login(m_hSession, CKU_SO, nullptr, 0);
            if (IsCancel(rv) || rv == CKR_FUNCTION_FAILED) {
                f.C_CloseSession(m_hSession);
                return 23;
            }
            // A lock and a general error leave the loop together with success and are sorted out
            // below it: the lock shows message 3 and returns 21, the general error returns 5.
            if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN || rv == CKR_PIN_LOCKED ||
                rv == CKR_GENERAL_ERROR)
                break;
            // The one result that repeats the loop. The remaining tries are shown first, and the
            // loop ends at the latest when the card reports the PIN as locked.
            if (rv == CKR_PIN_INCORRECT) {
                unsigned int tries = TriesOf(g_userSlotID, CONTROL_GET_SO_PIN_INFO);
                ZOLVMesg.ZOLVMessageBox(&tries, 1);
            } else if (rv == 0x80000010UL || rv == 0x80000011UL) {
                f.C_CloseSession(m_hSession);
                return 21;
            } else {
                // Any other refusal would come back on every retry: say so once and stop.
                ZOLVMesg.ZOLVMessageBox(nullptr, 2);
                f.C_CloseSession(m_hSession);
                return 21;
            }
        }
        if (rv == CKR_PIN_LOCKED) {
            ZOLVMesg.ZOLVMessageBox(nullptr, 3);
            f.C_CloseSession(m_hSession);
            return 21;
        }
        return rv == CKR_GENERAL_ERROR ? 5 : 0;
    } catch (...) {
        return 21;
    }
}
