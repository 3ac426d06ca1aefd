// NimbaToken: setting up and unblocking the user's credentials on the card (the user PIN 0x20
// and the biometric user key 0x23): the card steps of a set-up (InitPINInternal), C_InitPIN and
// its vendor forms (InitPIN, InitPIN2, InitPIN3), and the credentials of a new card
// (InitPINNoLock). The PIN history, the PIN freshness and the random PINs of a new card are here
// too.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAPinRules.h"
#include "NIMBAToken/NIMBAToken.h"
#include "card/ZETTalk.h"
#include "pindialog/pkcsPinDialog.h"
#include "services/EnvServices.h"
#include "services/Logger.h"
#include "services/OSServices.h"
#include "services/WipedBytes.h"
#include "token/BaseTokenFrame.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"
#include "token/PinDialogBinding.h"
#include "token/PinDialogRecords.h"

namespace {

constexpr uint8_t kProtocols = 3;
constexpr uint8_t kShared = 1;
constexpr uint32_t kBioTransmitLength = 600;
constexpr unsigned short kEnrolled = 0x9000;
constexpr unsigned long kPinCapacity = 64;
constexpr unsigned char kNoDefaultFinger = 100;
constexpr unsigned int kGeneratedPinSize = 16;
constexpr int kGenerationAttempts = 200;

// The biometric work runs on a connection of its own to the same reader: the token's talker and
// its card API's are replaced for the scope and always put back, and the second connection
// closed.
class CSecondConnection {
public:
    CSecondConnection(void*& tokenTalker, NimbaCardAPI& api, const CK_SLOT_INFO& slot)
        : m_tokenTalker(tokenTalker), m_api(api), m_kept(tokenTalker)
    {
        char name[sizeof slot.slotDescription + 1] = {};
        std::memcpy(name, slot.slotDescription, sizeof slot.slotDescription);
        for (size_t n = sizeof slot.slotDescription; n > 0 && name[n - 1] == ' '; --n)
            name[n - 1] = '\0';
        if (ZETTalkCreateTalkerWithVC(name, &m_talker) != 0 || m_talker == nullptr) {
            m_talker = nullptr;
            throw ckeGeneralError();
        }
        if (ZETTalkOpenReader(m_talker, kProtocols, kShared) != 0) {
            ZETTalkDestroyTalker(m_talker);
            m_talker = nullptr;
            throw ckeFunctionFailed();
        }
        ZETTalkSetMaxTransmitLength(m_talker, kBioTransmitLength, kBioTransmitLength);
        m_tokenTalker = m_talker;
        m_api.SetTalker(m_talker);
    }
    ~CSecondConnection()
    {
        m_tokenTalker = m_kept;
        m_api.SetTalker(m_kept);
        ZETTalkCloseReader(m_talker);
        ZETTalkDestroyTalker(m_talker);
    }
    CSecondConnection(const CSecondConnection&) = delete;
    CSecondConnection& operator=(const CSecondConnection&) = delete;

private:
    void*& m_tokenTalker;
    NimbaCardAPI& m_api;
    void* m_kept;
    void* m_talker = nullptr;
};

// A token transaction (the engine's frame: token lock, card transaction, the current login's PIN
// verified first) that the scope may close and open again; it is closed when the scope is left.
class COwnTransaction {
public:
    COwnTransaction(IToken& token, bool open) : m_token(token)
    {
        if (open)
            Begin();
    }
    ~COwnTransaction()
    {
        if (!m_open)
            return;
        try {
            m_token.EndTransaction(nullptr, true);
        } catch (...) {
        }
    }
    COwnTransaction(const COwnTransaction&) = delete;
    COwnTransaction& operator=(const COwnTransaction&) = delete;

    void Begin()
    {
        m_token.BeginTransaction(nullptr, true, true);
        m_open = true;
    }
    void End()
    {
        m_open = false;
        m_token.EndTransaction(nullptr, true);
    }
    bool Open() const { return m_open; }

private:
    IToken& m_token;
    bool m_open = false;
};

// Marks the token's use of a pending SO authentication for the scope; at its end the mark goes
// and one more token transaction clears the SO's rights (its end does), errors ignored: the
// next transaction of any token of the reader tries again.
class CPendingSOAuthentication {
public:
    CPendingSOAuthentication(IToken& token, std::atomic<bool>& inUse, bool pending)
        : m_token(token), m_inUse(inUse), m_pending(pending)
    {
        if (m_pending)
            m_inUse = true;
    }
    ~CPendingSOAuthentication()
    {
        if (!m_pending)
            return;
        m_inUse = false;
        try {
            m_token.BeginTransaction(nullptr, false, false);
            m_token.EndTransaction(nullptr, false);
        } catch (...) {
        }
    }
    CPendingSOAuthentication(const CPendingSOAuthentication&) = delete;
    CPendingSOAuthentication& operator=(const CPendingSOAuthentication&) = delete;

private:
    IToken& m_token;
    std::atomic<bool>& m_inUse;
    bool m_pending;
};

} // namespace

// ---- shared steps ----

void NimbaToken::AdvancePinFreshness()
{
    unsigned char freshness = 0;
    ReadPinFreshness(freshness);
    freshness = freshness == 0xFF ? 0x00 : static_cast<unsigned char>(freshness + 1);
    WritePinFreshness(freshness);
    m_userPinFreshness = freshness;
}

void NimbaToken::GenerateRulePin(CDataBase::CPinsRestrictions& rules, unsigned char* out,
                                 unsigned long& len)
{
    // The rule's longest PIN, within the buffer of 16 characters.
    const unsigned char length =
        static_cast<unsigned char>(std::min<unsigned int>(rules.maxLength, kGeneratedPinSize));
    _SelectEFResponseStruct fci = RulesAsFCI(rules);
    // A random PIN may break a repetition or sequence rule: only such a PIN is made again. A
    // rule set no PIN of the buffer can meet ends the generation at once.
    for (int attempt = 0; attempt < kGenerationAttempts; ++attempt) {
        if (!NSEnvServices::GenPassword(0, rules.minUpperCase, rules.minLetters, 0, rules.minDigits,
                                        rules.minNonAlphanumeric, length, out))
            throw ckePinInvalid();
        try {
            m_pNimbaAPI->CheckPINRestrictions(fci, out, length);
        } catch (const ckePinInvalid&) {
            continue;
        }
        len = length;
        return;
    }
    explicit_bzero(out, kGeneratedPinSize);
    throw ckePinInvalid();
}

// ---- the card steps of a set-up ----

void NimbaToken::InitPINInternal(unsigned char* pin, unsigned long len, unsigned char type,
                                 zetInitPINData& record, unsigned char*, unsigned long,
                                 unsigned char*, unsigned long, unsigned char, bool ownTransaction,
                                 unsigned char unblockOnly, bool dsSynchronise)
{
    const bool pinGiven = pin != nullptr && len != 0;
    try {
        std::unique_ptr<CSecondConnection> second;
        if (type != KEY_TYPE_PIN) {
            second.reset(new CSecondConnection(m_talker, *m_pNimbaAPI, m_slot.SlotInfo()));
            record.hTalker = GetPCSCCardHandle();
        }
        std::memcpy(record.label_data, m_tokenInfo.label, sizeof record.label_data);
        record.label_size = sizeof record.label_data;

        COwnTransaction transaction(*this, ownTransaction);
        IFID& userPin = *GetFileIdObject(FID_USER_PIN, false);
        IFID& bioKey = *GetFileIdObject(FID_COMPOSITE_USER_KEY, false);
        if (pinGiven)
            m_pNimbaAPI->CheckUserPINRestrictions(pin, len);

        bool unblocked = false;
        if (FIPSMode()) {
            if (m_pNimbaAPI->IsPINLocked(userPin))
                m_pNimbaAPI->UnlockPIN(userPin);
        } else {
            if (type != KEY_TYPE_PIN && m_pNimbaAPI->IsPINLocked(bioKey)) {
                m_pNimbaAPI->UnlockPIN(bioKey);
                unblocked = true;
                if (unblockOnly != 0)
                    throw ckeOK();
            }
            if (type != KEY_TYPE_BIOMETRIC && m_pNimbaAPI->IsPINLocked(userPin)) {
                m_pNimbaAPI->UnlockPIN(userPin);
                if (unblockOnly != 0) {
                    unblocked = true;
                    throw ckeOK();
                }
            }
        }

        // The PIN part without a PIN has nothing to write after the unblock: the card keeps its
        // PIN, so neither the freshness nor the token's "initialised" flag may say otherwise.
        if (type == KEY_TYPE_PIN && !pinGiven)
            throw ckeOK();

        if (type != KEY_TYPE_BIOMETRIC && pinGiven) {
            IBaseCardAPI::CSecureMessaging sm(*m_pNimbaAPI);
            m_pNimbaAPI->ChangePIN(userPin, pin, len, false, nullptr, 0);
            if (OSServices::UseCachedBioTicket() && m_slot.SharedMemory() != nullptr) {
                CLocker lock(*m_slot.SharedMemory());
                m_slot.SharedMemory()->SetUserPinTicketLen(0);
            }
            if (dsSynchronise)
                SynchroniseDSPin(pin, len);
        }

        if (type != KEY_TYPE_PIN) {
            uint8_t virtualCard = 0;
            if (ZETTalkIsInVCMode(&virtualCard) != 0)
                throw ckeFunctionFailed();
            const bool reopen = virtualCard != 0 && transaction.Open();
            if (reopen)
                transaction.End();
            myZetCardInit(record, 1);
            if (reopen)
                transaction.Begin();
            if (record.enrollStatus != kEnrolled)
                throw ckeDeviceError();
        }

        if (type != KEY_TYPE_BIOMETRIC && pinGiven)
            m_pNimbaAPI->AppendUserPINHistory(pin, len);
        if (!unblocked)
            AdvancePinFreshness();
        m_tokenInfo.flags |= CKF_USER_PIN_INITIALIZED;
        m_tokenInfo.flags &= ~static_cast<CK_FLAGS>(CKF_USER_PIN_TO_BE_CHANGED);
        WriteTokenInfo(m_tokenInfo);
        m_dataBase.SetUserPINStartDate();
        if (transaction.Open())
            transaction.End();
    } catch (const ckeOK&) {
        // An unblock that was all the caller asked for.
        if (type == KEY_TYPE_PIN)
            return;
        throw;
    }
}

void NimbaToken::SynchroniseDSPin(unsigned char* pin, unsigned long len)
{
    if (!m_dataBase.IsDSSupported() || OSServices::GetDSSynchOption() != 1)
        return;
    IFID& dsPin = *GetFileIdObject(FID_DS_PIN, false);
    IFID& dsPuk = *GetFileIdObject(FID_DS_PUK, false);
    if (!m_pNimbaAPI->PinExists(dsPuk) || !m_pNimbaAPI->PinExists(dsPin))
        return;
    // The DS PUK is presented the SO's secret: only while the SO is logged in with a PIN held,
    // and only while the PUK has a try to spare, so that the synchronisation never blocks it.
    const CredentialBuffer& officer = m_credentials[CRED_USER_PIN];
    unsigned char pukTries = 0;
    m_pNimbaAPI->GetDSPUKRemainingAttempts(pukTries);
    if (LoginUser() != TOKEN_LOGIN_SO || officer.length == 0 || pukTries <= 1) {
        if (g_logger != nullptr && g_loggerpid != nullptr)
            *g_logger << *g_loggerpid
                      << "  NimbaToken::InitPINInternal - DS PIN synchronisation skipped\n";
        return;
    }
    try {
        unsigned char secret[sizeof officer.data];
        std::memcpy(secret, officer.data, officer.length);
        try {
            m_pNimbaAPI->VerifyPIN(dsPuk, secret, officer.length);
        } catch (...) {
            explicit_bzero(secret, sizeof secret);
            throw;
        }
        explicit_bzero(secret, sizeof secret);
        CheckPinRestrictions(FID_DS_PIN, pin, len);
        if (m_pNimbaAPI->IsPINLocked(dsPin))
            m_pNimbaAPI->UnlockPIN(dsPin);
        m_pNimbaAPI->ChangePIN(dsPin, pin, len, false, nullptr, 0);
    } catch (...) {
        try {
            m_pNimbaAPI->InvalidatePINByFID2(2, dsPuk);
        } catch (...) {
        }
        throw;
    }
    m_pNimbaAPI->InvalidatePINByFID2(2, dsPuk);
}

// ---- C_InitPIN and its vendor forms ----

void NimbaToken::InitPIN(unsigned char* pin, unsigned long len)
{
    bool blocked = false;
    try {
        CTokenFrame frame(*this, CTokenFrame::READ);
        blocked = m_pNimbaAPI->IsPINLocked(*GetFileIdObject(FID_USER_PIN, false));
        frame.End();
    } catch (const ckExcept&) {
        blocked = false; // an unanswered question counts as not blocked
    }
    InitPINImpl(pin, len, blocked, 0, true);
}

void NimbaToken::InitPIN2(unsigned char* pin, unsigned long len, unsigned char option)
{
    InitPINImpl(pin, len, false, option, false);
}

void NimbaToken::InitPIN3(unsigned char* pin, unsigned long len, unsigned char whichKeyType,
                          unsigned char unblockOnly)
{
    const bool pinGiven = pin != nullptr && len != 0;
    // Only the kinds of key the card's user has: a kind it lacks is refused before anything is
    // asked or changed, and "both" means what the card has.
    const bool hasPin = m_userKeyType != KEY_TYPE_BIOMETRIC;
    const bool hasBio = m_userKeyType != KEY_TYPE_PIN;
    if ((whichKeyType == KEY_TYPE_BIOMETRIC && !hasBio) ||
        (whichKeyType == KEY_TYPE_PIN && !hasPin))
        throw ckeArgumentsBad();
    if (whichKeyType != KEY_TYPE_PIN && whichKeyType != KEY_TYPE_BIOMETRIC) {
        if (!hasBio)
            whichKeyType = KEY_TYPE_PIN;
        else if (!hasPin)
            whichKeyType = KEY_TYPE_BIOMETRIC;
    }
    // After an administrator card's external authentication (the PIN tool's road) the SO's
    // rights on the card are this PIN step's authority: the step's own transactions keep them,
    // and they are cleared when it ends, whatever its result.
    CPendingSOAuthentication soRights(*this, m_usingPendingSOAuthentication,
                                      SOAuthenticationPending());
    CInitPINDialogRecord dialogRecord;
    zetInitPINData& record = dialogRecord.Data();
    record.cardType = CardTypeForInitPINData();
    CPinDialogBinding dialogs;
    try {
        unsigned char finger = 6;
        bool enrolled[MAX_FINGERS] = {};
        unsigned char states[2] = {};
        unsigned char maxFingers = 1;
        {
            CTokenFrame frame(*this, CTokenFrame::WRITE);
            m_pNimbaAPI->GetUserPINRemainingAttempts(states, 2);
            maxFingers = m_dataBase.GetMaxBioFingers();
            frame.End();
        }
        const bool pinBlocked = states[0] == 0 && whichKeyType != KEY_TYPE_BIOMETRIC;
        const bool bioBlocked = states[1] == 0 && whichKeyType != KEY_TYPE_PIN;
        bool pinDialog = false;
        bool bioDialog = false;
        if (!pinGiven) {
            if (pinBlocked) {
                if (!bioBlocked)
                    whichKeyType = KEY_TYPE_PIN;
                pinDialog = unblockOnly == 0;
            }
            if (bioBlocked) {
                if (!pinBlocked)
                    whichKeyType = KEY_TYPE_BIOMETRIC;
                bioDialog = unblockOnly == 0;
            }
            if (!pinBlocked && !bioBlocked) {
                if ((m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) != 0) {
                    if (whichKeyType == KEY_TYPE_PIN)
                        throw ckeArgumentsBad();
                    whichKeyType = KEY_TYPE_BIOMETRIC;
                }
                bioDialog = true;
            }
        }

        if (whichKeyType != KEY_TYPE_BIOMETRIC) {
            OSServices::WipedBytes typed(kPinCapacity, 0);
            unsigned long typedLen = 0;
            unsigned char* newPin = pin;
            unsigned long newLen = len;
            if (!pinGiven && pinDialog && unblockOnly == 0) {
                InitPINGui(nullptr, 0, nullptr, true, KEY_TYPE_PIN, record, false, typed.data(),
                           &typedLen, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           maxFingers);
                newPin = typed.data();
                newLen = typedLen;
            }
            InitPINInternal(newPin, newLen, KEY_TYPE_PIN, record, nullptr, 0, nullptr, 0, finger,
                            true, unblockOnly, false);
        }

        if (whichKeyType != KEY_TYPE_PIN) {
            // At most as many passes as fingers may be enrolled.
            const unsigned int passes = std::max<unsigned int>(1, maxFingers);
            unsigned int count = 0;
            for (unsigned int pass = 0; pass < passes && count < maxFingers; ++pass) {
                const bool withDialog = bioDialog && unblockOnly == 0;
                if (withDialog) {
                    unsigned char header[20] = {};
                    unsigned long headerLen = sizeof header;
                    InitPINGui(nullptr, 0, enrolled, true, KEY_TYPE_BIOMETRIC, record, true,
                               nullptr, nullptr, header, &headerLen, nullptr, nullptr, nullptr,
                               nullptr, &finger, maxFingers);
                    if (pass == 0) {
                        try {
                            CTokenFrame frame(*this, CTokenFrame::WRITE);
                            bool onCard[MAX_FINGERS] = {};
                            m_pNimbaAPI->GetFinger(onCard);
                            m_pNimbaAPI->RemoveFingers(onCard);
                            m_dataBase.SetDefaultFinger(kNoDefaultFinger);
                            frame.End();
                        } catch (const ckExcept&) {
                            // The old fingers are replaced as they are enrolled again.
                        }
                    }
                } else if (!bioBlocked) {
                    throw ckeOK();
                }
                InitPINInternal(nullptr, 0, KEY_TYPE_BIOMETRIC, record, nullptr, 0, nullptr, 0,
                                finger, true, unblockOnly, false);
                if (!withDialog)
                    break; // unblocked; nothing to enrol without a dialog
                VerifyBiometricPIN(nullptr, 0, nullptr, 0, finger);
                if (finger < MAX_FINGERS)
                    enrolled[finger] = true;
                count =
                    static_cast<unsigned int>(std::count(enrolled, enrolled + MAX_FINGERS, true));
            }
        }

        if (pinBlocked) {
            CTokenFrame frame(*this, CTokenFrame::WRITE);
            if (!m_dataBase.ShouldTheUserPINChangeAfterUnlock()) {
                bool mustChange = m_userPinExpired != 0;
                m_dataBase.SetUserPINAsChanged(mustChange);
                m_userPinExpired = 0;
                m_dataBase.SetUserPINStartDate();
            } else {
                m_dataBase.SetUnsignedChar(CDataBase::TAG_MUST_CHANGE, 1, true);
            }
            frame.End();
        }
    } catch (...) {
        dialogs.zetInitCleanup(record);
        throw;
    }
}

// ---- the credentials of a new card ----

void NimbaToken::InitPINNoLock(unsigned char* bio1, unsigned long bio1Len, unsigned char* bio2,
                               unsigned long bio2Len, unsigned char*, unsigned long)
{
    unsigned char tries = 10;
    unsigned char unblocks = 0;
    unsigned int attempts = 0x0A000000;
    try {
        attempts = m_dataBase.GetPINsMaxAttemptsInfo();
        tries = static_cast<unsigned char>((attempts >> 24) & 0x0F);
        unblocks = static_cast<unsigned char>((attempts >> 16) & 0xFF);
    } catch (const ckExcept&) {
        attempts = 0x0A000000;
    }
    unsigned char bioUnblock = 0;
    try {
        bioUnblock = m_dataBase.GetBioMaxUnlock();
    } catch (const ckExcept&) {
        bioUnblock = 0;
    }
    const unsigned char keyType = m_userKeyType;
    IFID& userPin = *GetFileIdObject(FID_USER_PIN, false);
    IFID& bioKey = *GetFileIdObject(FID_COMPOSITE_USER_KEY, false);

    if (keyType != KEY_TYPE_BIOMETRIC) {
        CDataBase::CPinsRestrictions rules;
        m_dataBase.GetUserPINRestrictions(rules);
        OSServices::WipedBytes value(kGeneratedPinSize, 0);
        unsigned long valueLen = 0;
        GenerateRulePin(rules, value.data(), valueLen);
        m_pNimbaAPI->CreatePIN(userPin, tries, value.data(), valueLen, nullptr, nullptr, 0, nullptr,
                               0, unblocks, rules.Bytes(), 10);
    }
    if (keyType != KEY_TYPE_PIN) {
        bool exists = true;
        if (ShouldRetainBioFingerprint()) {
            try {
                m_pNimbaAPI->SelectEF(bioKey, nullptr);
            } catch (const ckExcept&) {
                exists = false;
            }
        }
        if (!ShouldRetainBioFingerprint() || !exists) {
            const unsigned char unblock = bioUnblock == 0xFF ? 0 : bioUnblock;
            std::unique_ptr<IIEFAccessCondition> ac(CreateIEFAccessCondition(
                IIEFAccessCondition::IEF_FINGERPRINT, unblock, IBaseCardAPI::SM_NONE));
            m_pNimbaAPI->CreateBiometricKey2(bioKey, tries, unblock, bio1, bio1Len, bio2, bio2Len,
                                             *ac);
        }
    }
    if (keyType != KEY_TYPE_BIOMETRIC) {
        std::unique_ptr<IIEFAccessCondition> ac(CreateIEFAccessCondition(
            IIEFAccessCondition::IEF_USER_PIN, attempts, IBaseCardAPI::SM_NONE));
        m_pNimbaAPI->SetFileAC(userPin, *ac);
    }
    // The card is being built: its settings files come back from memory afterwards, so the
    // start date goes into this process's copy, which that restore writes to the card.
    CK_DATE today;
    OSServices::GetTheCurrentTimeAsCKDATE(today);
    unsigned char date[8];
    std::memcpy(date, today.year, 4);
    std::memcpy(date + 4, today.month, 2);
    std::memcpy(date + 6, today.day, 2);
    m_dataBase.SetValue(CDataBase::TAG_USER_PIN_START_DATE, sizeof date, date, false);
}
