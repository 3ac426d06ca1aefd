// CBaseToken: the SO logins (PIN or challenge and response), the SO PIN check without a login
// and the logout. The PIN change is BaseTokenPinChange.cpp's.
//
// While the SO is logged in, the first credential buffer holds the SO's secret (its PIN, or its
// triple-DES key after a challenge-response login with the key given) and the second its ticket.
#include <string.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "crypto/CryptoRSA.h"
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

void CheckLoginState(unsigned long state, unsigned long userType, bool sameAccepted)
{
    if (state != TOKEN_LOGIN_SO && state != TOKEN_LOGIN_USER)
        return;
    if (state != userType)
        throw ckeUserAnotherAlreadyLoggedIn();
    if (!sameAccepted)
        throw ckeUserAlreadyLoggedIn();
}

} // namespace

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
            m_credentials.Clear(CRED_USER_PIN_TICKET);
            m_pCardAPI->ExternalAuthenticateAndGetTicket(
                record.resp_data, static_cast<unsigned long>(record.resp_data_size), ticket.data,
                &ticketLength, nullptr);
            ticket.length = ticketLength;
            m_credentials.Clear(CRED_USER_PIN); // the ticket alone is kept
        } else if (type == KEY_TYPE_PIN || type == KEY_TYPE_PIN_AND_BIOMETRIC) {
            const unsigned char* value = pin != nullptr ? pin : record.pin_data;
            const long size = pin != nullptr ? static_cast<long>(len) : record.pin_data_size;
            if (pin == nullptr && size <= 0)
                throw ckeFunctionFailed();
            if (size > static_cast<long>(sizeof m_credentials[CRED_USER_PIN].data))
                throw ckePinLenRange();
            OSServices::WipedBytes copy(value, value + size);
            m_credentials.Clear(CRED_USER_PIN_TICKET);
            m_pCardAPI->VerifyPINAndGetTicket(soKey, copy.data(), static_cast<unsigned long>(size),
                                              ticket.data, &ticketLength);
            ticket.length = ticketLength;
            m_credentials.Set(CRED_USER_PIN, copy.data(), static_cast<unsigned long>(size));
        } else if (type == KEY_TYPE_CHAL_RESP) {
            record.pinType = KEY_TYPE_CHAL_RESP;
            m_pCardAPI->SelectEF(soKey, nullptr);
            m_pCardAPI->GetRandom(kChallengeLength, record.chal_data);
            OSServices::WipedBytes response(kChallengeLength, 0);
            CTokenCredentials::SOChallengeResponse(pin, len, record.chal_data, response.data());
            std::memcpy(record.resp_data, response.data(), kChallengeLength);
            record.resp_data_size = kChallengeLength;
            m_pCardAPI->SelectEF(soKey, nullptr);
            m_credentials.Clear(CRED_USER_PIN_TICKET);
            m_pCardAPI->ExternalAuthenticateAndGetTicket(response.data(), kChallengeLength,
                                                         ticket.data, &ticketLength, nullptr);
            ticket.length = ticketLength;
            m_credentials.Set(CRED_USER_PIN, pin, len);
        } else {
            throw ckeFunctionFailed();
        }
        m_pCardAPI->EndSecureMessaging();
        m_timeLimitedLogin = 0;
        ReadPinFreshness(m_userPinFreshness);
        m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_SO);
        tx.Close();
    } catch (...) {
        m_pCardAPI->EndSecureMessagingQuietly();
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
