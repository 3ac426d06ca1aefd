// CBaseToken: the SO logins (PIN or challenge and response), the SO PIN check without a login,
// the PIN change and the logout.
//
// While the SO is logged in, the first credential buffer holds the SO's secret (its PIN, or its
// triple-DES key after a challenge-response login with the key given) and the second its ticket.
#include <string.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "crypto/CryptoRSA.h"
#include "crypto/Des.h"
#include "crypto/SHA1.h"
#include "objects/PKCSObject.h"
#include "pindialog/pkcsPinDialog.h"
#include "services/EnvServices.h"
#include "services/OSServices.h"
#include "services/WipedBytes.h"
#include "token/BaseToken.h"
#include "token/ISession.h"
#include "token/ISlot.h"
#include "token/LoginTransaction.h"
#include "token/PinDialogBinding.h"
#include "token/PinDialogRecords.h"

namespace {

constexpr unsigned int kChallengeLength = 8;

// The SO's rights on the card are given back quietly: a failure changes nothing a later
// verification needs.
void ForgetSO(IBaseCardAPI& api)
{
    try {
        api.InvalidatePIN(TOKEN_LOGIN_SO);
    } catch (...) {
    }
}

void EndSMQuietly(IBaseCardAPI& api)
{
    try {
        api.EndSecureMessaging();
    } catch (...) {
    }
}

void CheckLoginState(unsigned long state, unsigned long userType, bool sameAccepted)
{
    if (state != TOKEN_LOGIN_SO && state != TOKEN_LOGIN_USER)
        return;
    if (state != userType)
        throw ckeUserAnotherAlreadyLoggedIn();
    if (!sameAccepted)
        throw ckeUserAlreadyLoggedIn();
}

unsigned char NextFreshness(unsigned char freshness)
{
    return static_cast<unsigned char>(freshness + 1); // 255 wraps to 0
}

} // namespace

// ---- the SO's answer to a challenge ----

void CBaseToken::SOChallengeResponse(const unsigned char* key, unsigned long keyLength,
                                     const unsigned char* challenge, unsigned char* response)
{
    if (keyLength != 8 && keyLength != 16 && keyLength != 24)
        throw ckePinLenRange();
    const char* k = reinterpret_cast<const char*>(key);
    const char* in = reinterpret_cast<const char*>(challenge);
    char* out = reinterpret_cast<char*>(response);
    Des des;
    if (keyLength == 8)
        des.DesEncryptECB(k, in, kChallengeLength, out);
    else if (keyLength == 16)
        des.DesEncrypt2ECB(k, k + 8, in, kChallengeLength, out);
    else
        des.DesEncrypt3ECB(k, k + 8, k + 16, in, kChallengeLength, out);
}

// ---- the SO logins ----

void CBaseToken::LoginAsSO(unsigned long userType, unsigned char* pin, unsigned long len)
{
    SOLogin(userType, pin, len, false);
}

void CBaseToken::LoginAsSO2(unsigned long userType, unsigned char* pin, unsigned long len)
{
    SOLogin(userType, pin, len, true);
}

void CBaseToken::SOLogin(unsigned long userType, unsigned char* pin, unsigned long len, bool again)
{
    OSServices::WipedBytes changeFrom;
    SOLoginLocked(userType, pin, len, again, changeFrom);
    if (changeFrom.empty())
        return;
    // The SO asked in the dialog to change the PIN; the login stands whatever the change does.
    try {
        SetPIN(changeFrom.data(), changeFrom.size(), nullptr, 0);
    } catch (...) {
        CPinDialogBinding dialogs;
        dialogs.zetSetPinError();
    }
}

void CBaseToken::SOLoginLocked(unsigned long userType, unsigned char* pin, unsigned long len,
                               bool again, OSServices::WipedBytes& changeFrom)
{
    CheckForTokenAccessibility();
    CLoginLocks locks(*this);
    if (userType != CKU_SO)
        throw ckeArgumentsBad();
    const unsigned long before = m_loginUser;
    CheckLoginState(before, CKU_SO, again);
    if (!again)
        m_soPinIsChalResp = 0;
    if (FindIf_NoLock(m_sessions, IsReadOnlySession) != nullptr)
        throw ckeSessionReadOnlyExists();
    // Nothing longer than a credential buffer goes to the card.
    if (pin != nullptr && len > sizeof m_credentials[CRED_USER_PIN].data)
        throw ckePinLenRange();

    // No dialog library: the login fails before the card is asked anything.
    if (pin == nullptr && CPinDialogLibrary::Process().EntryPoint("zetLogin") == nullptr)
        throw ckeFunctionFailed();

    CVerifyDialogRecord dialog;
    zetVerifyData& record = dialog.Data();
    FillDialogRecord(record);
    int type = KEY_TYPE_PIN;
    CLoginTransaction tx(*this, false);
    CPinDialogBinding dialogs;
    auto readDiversification = [&]() {
        if (m_diversificationDataKnown == 0) {
            try {
                unsigned short length = sizeof m_diversificationData;
                m_pCardAPI->ReadBinary(KeyObject(FID_DIVERSIFICATION_DATA), 0, &length,
                                       m_diversificationData);
                if (length != sizeof m_diversificationData)
                    throw ckeDeviceError();
                m_diversificationDataKnown = 1;
            } catch (...) {
                explicit_bzero(m_diversificationData, sizeof m_diversificationData);
            }
        }
        // The challenge-response dialog's diversification data: the 8 bytes in the record's
        // first reserved field, their count in the second.
        std::memcpy(&record.reserved1, m_diversificationData, sizeof m_diversificationData);
        record.reserved2 = sizeof m_diversificationData;
    };

    if (pin == nullptr) {
        record.pinType = KEY_TYPE_PIN;
        record.isSO = true;
        record.slotID = m_slot.Id();
        if (!again) {
            tx.Open();
            try {
                m_soPinIsChalResp = m_pCardAPI->IsSOPINChalResp() ? 1 : 0;
                readDiversification();
                if (m_soPinIsChalResp != 0) {
                    record.pinType = KEY_TYPE_CHAL_RESP;
                    record.chal_data_size = kChallengeLength;
                    m_pCardAPI->SelectEF(KeyObject(FID_SO_PIN), nullptr);
                    m_pCardAPI->GetRandom(kChallengeLength, record.chal_data);
                    // The challenge stays valid on the card while the dialog is open.
                    dialogs.RunLogin(record, false);
                } else {
                    tx.Close();
                    dialogs.RunLogin(record, false);
                }
            } catch (...) {
                tx.Abandon();
                throw;
            }
        } else {
            {
                CLoginTransaction read(*this);
                readDiversification();
                read.Close();
            }
            dialogs.RunLogin(record, true);
            record.pinType = KEY_TYPE_PIN;
        }
        type = record.pinType;
    } else {
        tx.Open();
        try {
            m_soPinIsChalResp = m_pCardAPI->IsSOPINChalResp() ? 1 : 0;
            if (m_soPinIsChalResp != 0) {
                type = KEY_TYPE_CHAL_RESP;
                // A key of another length never reaches the card, so no try of the key burns.
                if (len != 8 && len != 16 && len != 24)
                    throw ckePinLenRange();
            } else {
                tx.Close();
            }
        } catch (...) {
            tx.Abandon();
            throw;
        }
    }
    if (!tx.IsOpen())
        tx.Open();

    try {
        m_pCardAPI->StartSecureMessaging();
        IFID& soKey = KeyObject(FID_SO_PIN);
        CredentialBuffer& ticket = m_credentials[CRED_USER_PIN_TICKET];
        unsigned int ticketLength = sizeof ticket.data;
        if (type == KEY_TYPE_CHAL_RESP && pin == nullptr) {
            if (record.resp_data_size <= 0 ||
                record.resp_data_size > static_cast<long>(sizeof record.resp_data))
                throw ckeFunctionFailed();
            ClearCredential(CRED_USER_PIN_TICKET);
            m_pCardAPI->ExternalAuthenticateAndGetTicket(
                record.resp_data, static_cast<unsigned long>(record.resp_data_size), ticket.data,
                &ticketLength, nullptr);
            ticket.length = ticketLength;
            ClearCredential(CRED_USER_PIN); // the ticket alone is kept
        } else if (type == KEY_TYPE_PIN || type == KEY_TYPE_PIN_AND_BIOMETRIC) {
            const unsigned char* value = pin != nullptr ? pin : record.pin_data;
            const long size = pin != nullptr ? static_cast<long>(len) : record.pin_data_size;
            if (pin == nullptr && size <= 0)
                throw ckeFunctionFailed();
            if (size > static_cast<long>(sizeof m_credentials[CRED_USER_PIN].data))
                throw ckePinLenRange();
            OSServices::WipedBytes copy(value, value + size);
            ClearCredential(CRED_USER_PIN_TICKET);
            m_pCardAPI->VerifyPINAndGetTicket(soKey, copy.data(), static_cast<unsigned long>(size),
                                              ticket.data, &ticketLength);
            ticket.length = ticketLength;
            SetCredential(CRED_USER_PIN, copy.data(), static_cast<unsigned long>(size));
        } else if (type == KEY_TYPE_CHAL_RESP) {
            record.pinType = KEY_TYPE_CHAL_RESP;
            m_pCardAPI->SelectEF(soKey, nullptr);
            m_pCardAPI->GetRandom(kChallengeLength, record.chal_data);
            OSServices::WipedBytes response(kChallengeLength, 0);
            SOChallengeResponse(pin, len, record.chal_data, response.data());
            std::memcpy(record.resp_data, response.data(), kChallengeLength);
            record.resp_data_size = kChallengeLength;
            m_pCardAPI->SelectEF(soKey, nullptr);
            ClearCredential(CRED_USER_PIN_TICKET);
            m_pCardAPI->ExternalAuthenticateAndGetTicket(response.data(), kChallengeLength,
                                                         ticket.data, &ticketLength, nullptr);
            ticket.length = ticketLength;
            SetCredential(CRED_USER_PIN, pin, len);
        } else {
            throw ckeFunctionFailed();
        }
        m_pCardAPI->EndSecureMessaging();
        m_timeLimitedLogin = 0;
        ReadPinFreshness(m_userPinFreshness);
        m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_SO);
        tx.Close();
    } catch (...) {
        EndSMQuietly(*m_pCardAPI);
        VerificationCleanUp(true);
        tx.Abandon();
        throw;
    }
    if (!again || before == TOKEN_LOGIN_NOBODY)
        SetSessionStatesNoLock(CKS_RW_SO_FUNCTIONS, CKS_RW_SO_FUNCTIONS);
    m_loginUser = TOKEN_LOGIN_SO;
    if (again && pin == nullptr && record.status == PB_STATUS_OK_CHANGE && record.pin_data_size > 0)
        changeFrom.assign(record.pin_data, record.pin_data + record.pin_data_size);
}

// ---- the SO PIN without a login ----

void CBaseToken::VerifySOPin(unsigned char* pin, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (len == 0 || len > 16)
        throw ckeDataLenRange();
    if (pin == nullptr)
        throw ckeArgumentsBad();
    BeginTransaction(nullptr, true, true);
    try {
        IBaseCardAPI::CSecureMessaging sm(*m_pCardAPI);
        // The answer is all the caller asked for: the SO's rights do not stay on the card, unless
        // they are the token's own (the SO is logged in; the transaction's end takes them back).
        const bool soLoggedIn = m_loginUser == TOKEN_LOGIN_SO;
        try {
            m_pCardAPI->VerifyPIN(KeyObject(FID_SO_PIN), pin, len);
        } catch (...) {
            if (!soLoggedIn)
                ForgetSO(*m_pCardAPI);
            throw;
        }
        if (!soLoggedIn)
            ForgetSO(*m_pCardAPI);
    } catch (...) {
        try {
            EndTransaction(nullptr, true);
        } catch (...) {
        }
        throw;
    }
    EndTransaction(nullptr, true);
}

// ---- the PIN change ----

void CBaseToken::SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                        unsigned long newLen)
{
    const bool so = m_loginUser == TOKEN_LOGIN_SO;
    if ((m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) == 0 && !so)
        throw ckeUserPinNotInitialized();
    const bool dialog = oldPin == nullptr || newPin == nullptr;
    if (dialog && m_userKeyType == KEY_TYPE_BIOMETRIC)
        throw ckeFunctionFailed();
    CPinDialogBinding dialogs;
    // No dialog library: the change fails before the card is asked anything.
    if (dialog && CPinDialogLibrary::Process().EntryPoint("zetSetPIN") == nullptr)
        throw ckeFunctionFailed();
    if (!so) {
        unsigned char counts[2] = {0, 0};
        BeginTransaction(nullptr, true, false);
        try {
            m_pCardAPI->GetUserPINRemainingAttempts(counts, 2);
        } catch (...) {
            try {
                EndTransaction(nullptr, true);
            } catch (...) {
            }
            throw;
        }
        EndTransaction(nullptr, true);
        if (counts[0] == 0 && m_userKeyType != KEY_TYPE_BIOMETRIC)
            throw ckePinLocked();
    }

    CInitPINDialogRecord change;
    zetInitPINData& record = change.Data();
    record.cardType = CardTypeForInitPINData();
    record.pinType = KEY_TYPE_PIN;
    record.change = true;
    record.isSO = so;
    if (oldPin != nullptr && oldLen <= sizeof record.old_pin_data) {
        std::memcpy(record.old_pin_data, oldPin, oldLen);
        record.old_pin_data_size = static_cast<long>(oldLen);
    }
    if (dialog) {
        record.hContext = GetPCSCCardContext();
        record.label_size = 32;
        std::memcpy(record.label_data, m_tokenInfo.label, sizeof record.label_data);
        std::memcpy(record.reader_name, m_slot.SlotInfo().slotDescription,
                    std::min(sizeof record.reader_name, sizeof m_slot.SlotInfo().slotDescription));
        if (m_pHostRSA != nullptr) {
            record.modLen = 1024;
            m_pHostRSA->GetModulus(record.mod, &record.modLen);
            record.expLen = 8;
            m_pHostRSA->GetPubExp(record.exp, &record.expLen);
        }
        record.slotID = m_slot.Id();
        dialogs.RunSetPIN(record, false);
        // No biometric credential is changed here: refused before the card changes.
        if (record.pinType == KEY_TYPE_BIOMETRIC || record.pinType == KEY_TYPE_PIN_AND_BIOMETRIC)
            throw ckeFunctionFailed();
    }
    const unsigned char* oldValue = oldPin != nullptr ? oldPin : record.old_pin_data;
    const long oldSize = oldPin != nullptr ? static_cast<long>(oldLen) : record.old_pin_data_size;
    const unsigned char* newValue = newPin != nullptr ? newPin : record.pin_data;
    const long newSize = newPin != nullptr ? static_cast<long>(newLen) : record.pin_data_size;
    if (record.pinPadMode == 0) {
        if (newSize <= 0 || oldSize < 0)
            throw ckePinLenRange();
        if (newSize > static_cast<long>(sizeof m_credentials[CRED_USER_PIN].data) ||
            oldSize > static_cast<long>(sizeof record.old_pin_data))
            throw ckePinLenRange();
    }
    OSServices::WipedBytes oldCopy(oldValue, oldValue + std::max(oldSize, 0L));
    OSServices::WipedBytes newCopy(newValue, newValue + std::max(newSize, 0L));

    BeginTransaction(nullptr, true, false);
    bool dsFollowed = true;
    try {
        m_pCardAPI->StartSecureMessaging();
        try {
            if (so)
                ChangeSOPin(oldCopy.data(), oldCopy.size(), newCopy.data(), newCopy.size());
            else
                dsFollowed = ChangeUserPin(oldCopy.data(), oldCopy.size(), newCopy.data(),
                                           newCopy.size(), record);
        } catch (...) {
            EndSMQuietly(*m_pCardAPI);
            throw;
        }
    } catch (...) {
        try {
            EndTransaction(nullptr, true);
        } catch (...) {
        }
        throw;
    }
    EndTransaction(nullptr, true);
    if (!dsFollowed)
        throw ckePinInvalid();
}

void CBaseToken::ChangeSOPin(const unsigned char* oldPin, unsigned long oldLen,
                             const unsigned char* newPin, unsigned long newLen)
{
    unsigned char* oldValue = const_cast<unsigned char*>(oldPin);
    unsigned char* newValue = const_cast<unsigned char*>(newPin);
    IFID& soKey = KeyObject(FID_SO_PIN);
    m_pCardAPI->VerifyPIN(soKey, oldValue, oldLen);
    CheckPinRestrictions(FID_SO_PIN, newValue, newLen);
    m_pCardAPI->ChangePIN(soKey, newValue, newLen, false, nullptr, 0);
    CredentialBuffer& ticket = m_credentials[CRED_USER_PIN_TICKET];
    ClearCredential(CRED_USER_PIN_TICKET);
    unsigned int ticketLength = sizeof ticket.data;
    std::exception_ptr failure;
    try {
        m_pCardAPI->VerifyPINAndGetTicket(soKey, newValue, newLen, ticket.data, &ticketLength);
        ticket.length = ticketLength;
    } catch (...) {
        failure = std::current_exception();
    }
    SetCredential(CRED_USER_PIN, newPin, newLen);
    if (!failure && IsDSSupported() && OSServices::GetDSSynchOption() == 1) {
        try {
            IFID& puk = KeyObject(FID_DS_PUK);
            if (m_pCardAPI->PinExists(puk)) {
                // The SO PIN is presented to the PUK only while a wrong guess cannot block it.
                unsigned char tries = 0;
                m_pCardAPI->GetDSPUKRemainingAttempts(tries);
                if (tries > 1) {
                    try {
                        m_pCardAPI->VerifyPIN(puk, oldValue, oldLen);
                        CheckPinRestrictions(FID_DS_PUK, newValue, newLen);
                        m_pCardAPI->ChangePIN(puk, newValue, newLen, false, nullptr, 0);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
            }
            m_pCardAPI->InvalidatePINByFID2(2, puk);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    // The SO PIN has changed whatever followed: other processes learn it from the freshness.
    m_pCardAPI->EndSecureMessaging();
    m_userPinFreshness = NextFreshness(m_userPinFreshness);
    WritePinFreshness(m_userPinFreshness);
    if (failure)
        std::rethrow_exception(failure);
}

bool CBaseToken::ChangeUserPin(const unsigned char* oldPin, unsigned long oldLen,
                               const unsigned char* newPin, unsigned long newLen,
                               zetInitPINData& record)
{
    unsigned char* oldValue = const_cast<unsigned char*>(oldPin);
    unsigned char* newValue = const_cast<unsigned char*>(newPin);
    if ((m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) == 0)
        throw ckeUserPinNotInitialized();
    IFID& userPin = KeyObject(FID_USER_PIN);
    const bool loggedIn = m_loginUser == TOKEN_LOGIN_USER;
    try {
        if (record.pinPadMode == 0)
            m_pCardAPI->VerifyPIN(userPin, oldValue, oldLen);
        CheckPinRestrictions(FID_USER_PIN, newValue, newLen);
        if (record.pinType == KEY_TYPE_PIN || record.pinType == KEY_TYPE_PIN_AND_BIOMETRIC) {
            if (record.pinPadMode != 0) {
                // The reader changed the PIN: its new ticket is kept; the old one must
                // decipher as well but is not used.
                DecipherTicket(record.oldVerifyPinPadTicket, record.oldVerifyPinPadTicketLen,
                               CRED_PINPAD_TICKET);
                DecipherTicket(record.verifyPinPadTicket, record.verifyPinPadTicketLen,
                               CRED_PINPAD_TICKET);
            } else {
                m_pCardAPI->ChangePIN(userPin, newValue, newLen, false, nullptr, 0);
                if (loggedIn) {
                    ClearCredential(CRED_USER_PIN_TICKET);
                    SetCredential(CRED_USER_PIN, newPin, newLen);
                }
            }
        }
        if (record.pinType == KEY_TYPE_BIOMETRIC || record.pinType == KEY_TYPE_PIN_AND_BIOMETRIC)
            throw ckeFunctionFailed();
    } catch (...) {
        try {
            m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_USER);
        } catch (...) {
        }
        throw;
    }
    // From here the user PIN has changed: the bookkeeping is finished whatever the DS PIN does,
    // so that every other process learns of the change.
    bool dsFollowed = true;
    if (IsDSSupported() && OSServices::GetDSSynchOption() == 1 && record.pinPadMode == 0) {
        try {
            IFID& dsPin = KeyObject(FID_DS_PIN);
            m_pCardAPI->VerifyPIN(dsPin, oldValue, oldLen);
            CheckPinRestrictions(FID_DS_PIN, newValue, newLen);
            m_pCardAPI->ChangePIN(dsPin, newValue, newLen, false, nullptr, 0);
            if (OSServices::GetDSVerificationPolicy() != 0 &&
                (m_credentials[CRED_DS_PIN].length != 0 ||
                 m_credentials[CRED_DS_TICKET].length != 0)) {
                ClearCredential(CRED_DS_TICKET);
                SetCredential(CRED_DS_PIN, newPin, newLen);
                ReadPinFreshness(m_dsPinFreshness);
            }
            m_pCardAPI->InvalidatePINByFID2(2, dsPin);
        } catch (...) {
            try {
                m_pCardAPI->InvalidatePINByFID2(2, KeyObject(FID_DS_PIN));
            } catch (...) {
            }
            dsFollowed = false;
        }
    }
    // Each step runs although one before it failed; the first failure is reported at the end.
    std::exception_ptr failure;
    auto step = [&failure](auto&& f) {
        try {
            f();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    };
    step([&] { m_pCardAPI->EndSecureMessaging(); });
    step([&] {
        bool expired = m_userPinExpired != 0;
        m_userPinExpired = 0;
        m_dataBase.SetUserPINAsChanged(expired);
    });
    step([&] { m_dataBase.SetUserPINStartDate(); });
    if (record.pinType == KEY_TYPE_PIN || record.pinType == KEY_TYPE_PIN_AND_BIOMETRIC) {
        try {
            OSServices::WipedBytes digest(20, 0);
            SHA1 sha;
            sha.ComputeDigest(reinterpret_cast<const char*>(newPin), static_cast<int>(newLen),
                              reinterpret_cast<char*>(digest.data()));
            m_pCardAPI->AppendRecord(KeyObject(FID_USER_PIN_HISTORY), 20, digest.data(), true);
        } catch (...) {
        }
    }
    if (loggedIn) {
        step([&] {
            m_userPinFreshness = NextFreshness(m_userPinFreshness);
            WritePinFreshness(m_userPinFreshness);
        });
    } else {
        ClearCredential(CRED_USER_PIN);
        ClearCredential(CRED_USER_PIN_TICKET);
        ClearCredential(CRED_BIO_TICKET);
        ClearCredential(CRED_PINPAD_TICKET);
        step([&] {
            unsigned char freshness = 0;
            ReadPinFreshness(freshness);
            WritePinFreshness(NextFreshness(freshness));
        });
    }
    step([&] { m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_USER); });
    if (failure)
        std::rethrow_exception(failure);
    return dsFollowed;
}

// ---- the logout ----

void CBaseToken::Logout(ISession* session)
{
    try {
        ClearPIN(m_loginUser);
    } catch (...) {
    }
    if (session != nullptr)
        ISession::ReleaseSession(session);
    {
        // The login ends here whatever the card does: without a card the credentials go too.
        CExclusiveLocker sessions(m_sessions);
        CExclusiveLocker objects(m_objects);
        CLocker token(static_cast<CLockable&>(*this));
        ClearCurrentPasswords();
        m_timeLimitedLogin = 0;
        m_signaturePinDialogOpened = 0;
        m_loginUser = TOKEN_LOGIN_NOBODY;
        // The objects the collections hold today; the private objects a later load brings in
        // are the object loading's.
        DeleteAndClearCondNoLock(m_objects, IsPrivateObject);
        // A session's own objects are deleted without their collection's lock: an operation on
        // one holds that collection before the token lock, which this logout already holds (the
        // front end's function lock keeps such operations out meanwhile).
        ForEach_NoLock(m_sessions, [](CHandleObject* e) {
            ISession* s = dynamic_cast<ISession*>(e);
            if (s == nullptr)
                throw ckeGeneralError();
            DeleteAndClearCondNoLock(s->Objects(), IsPrivateObject);
        });
        SetSessionStatesNoLock(CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION);
    }
    CheckForTokenAccessibility();
}
