// CBaseToken: the PIN change of C_SetPIN, the user's (with the DS PIN following it where the
// settings ask) and the SO's (with the DS PUK following it; also without an SO login, for
// C_SetPIN2), inside one card transaction with secure messaging open.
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

unsigned char NextFreshness(unsigned char freshness)
{
    return static_cast<unsigned char>(freshness + 1); // 255 wraps to 0
}

} // namespace

// ---- the PIN change ----

void CBaseToken::SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                        unsigned long newLen)
{
    SetPINOf(m_loginUser == TOKEN_LOGIN_SO, oldPin, oldLen, newPin, newLen);
}

void CBaseToken::SetSOPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                          unsigned long newLen)
{
    SetPINOf(true, oldPin, oldLen, newPin, newLen);
}

void CBaseToken::SetPINOf(bool so, unsigned char* oldPin, unsigned long oldLen,
                          unsigned char* newPin, unsigned long newLen)
{
    const bool soLoggedIn = m_loginUser == TOKEN_LOGIN_SO;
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
    std::exception_ptr failure;
    try {
        m_pCardAPI->StartSecureMessaging();
        try {
            if (so)
                ChangeSOPin(oldCopy.data(), oldCopy.size(), newCopy.data(), newCopy.size(),
                            soLoggedIn);
            else
                dsFollowed = ChangeUserPin(oldCopy.data(), oldCopy.size(), newCopy.data(),
                                           newCopy.size(), record);
        } catch (...) {
            m_pCardAPI->EndSecureMessagingQuietly();
            throw;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Without an SO login the old PIN verified the SO for the change only: the end of the
    // transaction takes back the current login's PIN, not the SO's, so the SO's verified state
    // is reset here, on every path.
    if (so && !soLoggedIn) {
        try {
            m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_SO);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure) {
        try {
            EndTransaction(nullptr, true);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    EndTransaction(nullptr, true);
    if (!dsFollowed)
        throw ckePinInvalid();
}

void CBaseToken::ChangeSOPin(const unsigned char* oldPin, unsigned long oldLen,
                             const unsigned char* newPin, unsigned long newLen, bool soLoggedIn)
{
    unsigned char* oldValue = const_cast<unsigned char*>(oldPin);
    unsigned char* newValue = const_cast<unsigned char*>(newPin);
    IFID& soKey = KeyObject(FID_SO_PIN);
    m_pCardAPI->VerifyPIN(soKey, oldValue, oldLen);
    CheckPinRestrictions(FID_SO_PIN, newValue, newLen);
    m_pCardAPI->ChangePIN(soKey, newValue, newLen, false, nullptr, 0);
    std::exception_ptr failure;
    // The SO's login records (its PIN and ticket) follow the new PIN; without an SO login they
    // hold another login's, which stay.
    if (soLoggedIn) {
        CredentialBuffer& ticket = m_credentials[CRED_USER_PIN_TICKET];
        m_credentials.Clear(CRED_USER_PIN_TICKET);
        unsigned int ticketLength = sizeof ticket.data;
        try {
            m_pCardAPI->VerifyPINAndGetTicket(soKey, newValue, newLen, ticket.data, &ticketLength);
            ticket.length = ticketLength;
        } catch (...) {
            failure = std::current_exception();
        }
        m_credentials.Set(CRED_USER_PIN, newPin, newLen);
    }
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
    // The SO PIN has changed whatever followed: other processes learn it from the freshness,
    // which moves on from the card's byte, not from this process's copy: a copy taken before
    // another process changed a PIN (or none, without a login here) would write the card's
    // byte back unchanged, and the other SOs would go on presenting the old PIN. The copy
    // follows only when it was current; a stale one makes this process's next verification
    // see the change too.
    m_pCardAPI->EndSecureMessaging();
    unsigned char onCard = 0;
    ReadPinFreshness(onCard);
    const unsigned char next = NextFreshness(onCard);
    WritePinFreshness(next);
    if (onCard == m_userPinFreshness)
        m_userPinFreshness = next;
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
                m_credentials.Decipher(CRED_PINPAD_TICKET, m_pHostRSA, record.oldVerifyPinPadTicket,
                                       record.oldVerifyPinPadTicketLen);
                m_credentials.Decipher(CRED_PINPAD_TICKET, m_pHostRSA, record.verifyPinPadTicket,
                                       record.verifyPinPadTicketLen);
            } else {
                m_pCardAPI->ChangePIN(userPin, newValue, newLen, false, nullptr, 0);
                if (loggedIn) {
                    m_credentials.Clear(CRED_USER_PIN_TICKET);
                    m_credentials.Set(CRED_USER_PIN, newPin, newLen);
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
                m_credentials.Clear(CRED_DS_TICKET);
                m_credentials.Set(CRED_DS_PIN, newPin, newLen);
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
        m_credentials.Clear(CRED_USER_PIN);
        m_credentials.Clear(CRED_USER_PIN_TICKET);
        m_credentials.Clear(CRED_BIO_TICKET);
        m_credentials.Clear(CRED_PINPAD_TICKET);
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
