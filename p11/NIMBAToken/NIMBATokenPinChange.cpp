// NimbaToken: changing the SO PIN, the user PIN, the DS PIN or the DS PUK (SetPIN2), the set-up
// and unblock of the DS PIN (InitPIN4; the DS PUK's in NIMBATokenDsSetUp.cpp), and the SO key and
// credentials of a new card (CreatePINs).
#include <string.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAPinRules.h"
#include "NIMBAToken/NIMBAToken.h"
#include "NIMBAToken/NIMBATransportCodes.h"
#include "crypto/CryptoRSA.h"
#include "crypto/Des.h"
#include "pindialog/pkcsPinDialog.h"
#include "services/EnvServices.h"
#include "services/WipedBytes.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"
#include "token/PinDialogBinding.h"
#include "token/PinDialogRecords.h"

namespace {

// Changes, unblocks and creates the card's PINs. SetPIN2 and InitPIN4 take each value from the
// caller or, where one is missing, from a dialog, and open the card transaction for the change
// after the dialog has closed. Inside it the old PIN or the PUK is verified, the new value is set
// and the verification is dropped again. KeepNewDSPin and AfterUserPinChange then bring the held
// credentials, the freshness values and the shared ticket into line with the card. CreatePINs
// works in a fixed order: SO key, proof of the SO, user credentials, transport key 2.
constexpr unsigned char kBioHeader[] = {'N', 'i', 'm', 'b', 'a', 'B', 'i', 'o', ' ', 'M',
                                        'a', 't', 'c', 'h', 'e', 'r', ' ', '3', '.', '0'};

// A token transaction with the current login's PIN verified first, closed when the scope is
// left (a failure of the closing then gives way to the one on its way).
class CPinTransaction {
public:
    CPinTransaction(IToken& token, bool checkExpiry) : m_token(token)
    {
        // If this throws, the object was not constructed and its destructor does not run, so no
        // end is sent for a transaction that did not begin.
        m_token.BeginTransaction(nullptr, true, checkExpiry);
    }
    ~CPinTransaction()
    {
        if (!m_open)
            return;
        try {
            m_token.EndTransaction(nullptr, true);
        } catch (...) {
        }
    }
    CPinTransaction(const CPinTransaction&) = delete;
    CPinTransaction& operator=(const CPinTransaction&) = delete;
    void End()
    {
        // Cleared before the call, so that when EndTransaction throws, the destructor does not end
        // the transaction again and the error reaches the caller.
        m_open = false;
        m_token.EndTransaction(nullptr, true);
    }

private:
    IToken& m_token;
    bool m_open = true;
};

// A PIN as the caller or the dialog gave it: the caller's when given, else the dialog's field
// (its length checked against the field).
struct CPinArgument {
    // Borrowed, not owned: it points into the caller's buffer or the dialog record, which must
    // outlive this object.
    unsigned char* data = nullptr;
    unsigned long length = 0;

    static CPinArgument Of(unsigned char* given, unsigned long givenLen, unsigned char* field,
                           long fieldLen, size_t fieldSize)
    {
        if (given != nullptr && givenLen != 0)
            return {given, givenLen};
        // The length must be below the field size, so a field of 16 bytes yields at most 15; a
        // negative length is refused as well.
        if (fieldLen < 0 || static_cast<size_t>(fieldLen) >= fieldSize)
            throw ckeFunctionFailed();
        return {field, static_cast<unsigned long>(fieldLen)};
    }
};

bool Given(const unsigned char* pin, unsigned long len)
{
    return pin != nullptr && len != 0;
}

} // namespace

// ---- dialogs ----

void NimbaToken::FillPinDialogRecord(zetInitPINData& record, unsigned char userType)
{
    record.hTalker = GetPCSCCardHandle();
    record.hContext = GetPCSCCardContext();
    // A PKCS#11 label is blank-padded and has no terminating zero, so its size is passed beside
    // it.
    std::memcpy(record.label_data, m_tokenInfo.label, sizeof record.label_data);
    record.label_size = sizeof record.label_data;
    // The smaller of the two sizes is copied, so neither array is overrun.
    std::memcpy(record.reader_name, m_slot.SlotInfo().slotDescription,
                std::min(sizeof record.reader_name, sizeof m_slot.SlotInfo().slotDescription));
    record.isSO = false;
    record.pinType = KEY_TYPE_PIN;
    record.p11UserType = userType;
    record.slotID = m_slot.Id();
}

// ---- PIN changes ----

void NimbaToken::SetPIN2(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                         unsigned long newLen, unsigned char userType)
{
    // The administrator's PIN: the change C_SetPIN makes for a logged-in SO (the SO PIN dialog
    // when a PIN is missing), with or without an SO login. A PIN of no bytes counts as missing,
    // as for the other PINs here.
    if (userType == kP11SOPin) {
        // An empty PIN is turned into a null pointer with length 0, the form in which SetSOPIN is
        // told that it is missing.
        const bool oldGiven = Given(oldPin, oldLen), newGiven = Given(newPin, newLen);
        SetSOPIN(oldGiven ? oldPin : nullptr, oldGiven ? oldLen : 0, newGiven ? newPin : nullptr,
                 newGiven ? newLen : 0);
        return;
    }
    if (userType != kP11UserPin && userType != kP11DSPin && userType != kP11DSPuk)
        throw ckeUserTypeInvalid();
    if (userType == kP11DSPin) {
        // A short transaction of its own, before any dialog: a blocked DS PIN is reported without
        // asking the user for PINs, and the card is not held while a dialog waits.
        CPinTransaction transaction(*this, false);
        unsigned char tries = 0;
        m_pNimbaAPI->GetDSPINRemainingAttempts(tries);
        // Ended explicitly rather than by the destructor, so that a failure to close is reported.
        transaction.End();
        if (tries == 0)
            throw ckePinLocked();
    }

    CInitPINDialogRecord dialogRecord;
    zetInitPINData& record = dialogRecord.Data();
    record.cardType = CardTypeForInitPINData();
    record.pinType = KEY_TYPE_PIN;
    record.p11UserType = userType;
    record.change = true;
    if (!Given(oldPin, oldLen) || !Given(newPin, newLen)) {
        // Prefills the dialog's old PIN when it fits with a byte to spare. A longer one is left
        // out of the record, but CPinArgument::Of still takes it from the caller.
        if (Given(oldPin, oldLen) && oldLen < sizeof record.old_pin_data) {
            std::memcpy(record.old_pin_data, oldPin, oldLen);
            record.old_pin_data_size = static_cast<long>(oldLen);
        }
        FillPinDialogRecord(record, userType);
        if (m_pHostRSA != nullptr) {
            // The length goes in as the room available; the call gets its address to put the real
            // length there.
            record.modLen = sizeof record.mod;
            m_pHostRSA->GetModulus(record.mod, &record.modLen);
            record.expLen = sizeof record.exp;
            m_pHostRSA->GetPubExp(record.exp, &record.expLen);
        }
        CPinDialogBinding dialogs;
        dialogs.RunSetPIN(record, false);
    }
    // A change the card cannot serve is refused before the card is touched.
    if (userType == kP11UserPin &&
        (record.pinType == KEY_TYPE_BIOMETRIC || record.pinType == KEY_TYPE_PIN_AND_BIOMETRIC))
        throw ckeFunctionFailed();
    // Checked after the dialog but before the transaction, so no try is spent on a user PIN that
    // was not set up.
    if (userType == kP11UserPin && (m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) == 0)
        throw ckeUserPinNotInitialized();
    // When one PIN came from the caller and the other from the dialog, each is picked separately,
    // and the caller's wins.
    const CPinArgument oldValue = CPinArgument::Of(
        oldPin, oldLen, record.old_pin_data, record.old_pin_data_size, sizeof record.old_pin_data);
    const CPinArgument newValue = CPinArgument::Of(newPin, newLen, record.pin_data,
                                                   record.pin_data_size, sizeof record.pin_data);

    CPinTransaction transaction(*this, false);
    {
        // The inner block ends secure messaging before transaction.End() closes the transaction
        // around it.
        IBaseCardAPI::CSecureMessaging sm(*m_pNimbaAPI);
        switch (userType) {
        case kP11DSPin:
            ChangeDSPin(oldValue.data, oldValue.length, newValue.data, newValue.length);
            break;
        case kP11DSPuk: {
            IFID& puk = *GetFileIdObject(FID_DS_PUK, false);
            // The new PUK is checked against the rules first, so a bad one fails before the old
            // PUK is presented and a try is risked.
            m_pNimbaAPI->CheckDSPUKRestrictions(newValue.data, newValue.length);
            m_pNimbaAPI->VerifyPIN(puk, oldValue.data, oldValue.length);
            m_pNimbaAPI->ChangePIN(puk, newValue.data, newValue.length, false, nullptr, 0);
            // Drops the verified state, so the PUK does not stay open for later commands.
            m_pNimbaAPI->InvalidatePINByFID2(2, puk);
            break;
        }
        default:
            // Just the user PIN gets here, as other types were refused above. A pinPadMode other
            // than 0 makes the last argument false, and the card change is skipped.
            ChangeUserPinOnCard(oldValue.data, oldValue.length, newValue.data, newValue.length,
                                record.pinPadMode == 0);
            break;
        }
    }
    transaction.End();
}

void NimbaToken::ChangeDSPin(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                             unsigned long newLen)
{
    IFID& dsPin = *GetFileIdObject(FID_DS_PIN, false);
    // Comes before VerifyPIN, so a new PIN that breaks the rules costs no try of the old one.
    m_pNimbaAPI->CheckDSPINRestrictions(newPin, newLen);
    m_pNimbaAPI->VerifyPIN(dsPin, oldPin, oldLen);
    m_pNimbaAPI->ChangePIN(dsPin, newPin, newLen, false, nullptr, 0);
    // With false, the PIN replaces a held ticket but leaves a held DS PIN record alone.
    KeepNewDSPin(newPin, newLen, false);
    m_pNimbaAPI->InvalidatePINByFID2(2, dsPin);
    // The user PIN follows where the settings keep the two in step.
    if (!m_dataBase.IsDSSupported() || OSServices::GetDSSynchOption() != 1 ||
        m_userKeyType == KEY_TYPE_BIOMETRIC)
        return;
    IFID& userPin = *GetFileIdObject(FID_USER_PIN, false);
    try {
        // The old DS PIN is presented as the user PIN, so this works when both were equal. A
        // mismatch throws to the caller, and the DS PIN stays changed.
        m_pNimbaAPI->VerifyPIN(userPin, oldPin, oldLen);
        m_pNimbaAPI->ChangePIN(userPin, newPin, newLen, true, nullptr, 0);
        AfterUserPinChange(newPin, newLen);
    } catch (...) {
        try {
            // Its own failure is swallowed, so the caller gets the error that stopped the change.
            m_pNimbaAPI->InvalidatePIN(1);
        } catch (...) {
        }
        throw;
    }
    m_pNimbaAPI->InvalidatePIN(1);
}

void NimbaToken::KeepNewDSPin(unsigned char* newPin, unsigned long newLen, bool eitherRecord)
{
    // Policy 0 leaves the held records as they are.
    if (OSServices::GetDSVerificationPolicy() == 0)
        return;
    // A new PIN replaces something already held; nothing held means nothing is stored. SetUpDSPin
    // and ChangeUserPinOnCard pass true, so for them a held DS PIN counts as well as a ticket.
    const bool held = m_credentials[CRED_DS_TICKET].length != 0 ||
                      (eitherRecord && m_credentials[CRED_DS_PIN].length != 0);
    if (!held)
        return;
    m_credentials.Clear(CRED_DS_TICKET);
    m_credentials.Set(CRED_DS_PIN, newPin, newLen);
    // Read after the change, so the kept freshness belongs to the PIN just stored.
    ReadPinFreshness(m_dsPinFreshness);
}

void NimbaToken::AfterUserPinChange(unsigned char* newPin, unsigned long newLen)
{
    // The records of a logged-in user follow the new PIN, so that the next transaction's
    // re-verification presents it.
    if (LoginUser() == TOKEN_LOGIN_USER) {
        if (OSServices::UseCachedBioTicket()) {
            unsigned char ticket[24] = {};
            unsigned int ticketLen = sizeof ticket;
            // The new PIN is presented once more to obtain a ticket, so it must already be valid
            // on the card.
            m_pNimbaAPI->VerifyPINAndGetTicket(*GetFileIdObject(FID_USER_PIN, false), newPin,
                                               newLen, ticket, &ticketLen);
            // Capped at the 24 bytes of the buffer, whatever length came back.
            m_credentials.Set(CRED_USER_PIN_TICKET, ticket, std::min<unsigned int>(ticketLen, 24));
            // explicit_bzero is not optimized away, as a memset of a buffer about to go out of
            // scope may be.
            explicit_bzero(ticket, sizeof ticket);
        } else {
            m_credentials.Clear(CRED_USER_PIN_TICKET);
        }
        m_credentials.Set(CRED_USER_PIN, newPin, newLen);
    }
    if (OSServices::UseCachedBioTicket() && m_slot.SharedMemory() != nullptr) {
        // The lock keeps other processes out while the shared ticket length is set to 0, which
        // leaves no ticket of the old PIN to pick up.
        CLocker lock(*m_slot.SharedMemory());
        m_slot.SharedMemory()->SetUserPinTicketLen(0);
    }
    // Taken before m_userPinExpired is reset two lines below; read later it would be false each
    // time.
    bool mustChange = m_userPinExpired != 0;
    m_dataBase.SetUserPINAsChanged(mustChange);
    m_userPinExpired = 0;
    m_dataBase.SetUserPINStartDate();
    m_pNimbaAPI->AppendUserPINHistory(newPin, newLen);
    if (LoginUser() != TOKEN_LOGIN_USER)
        for (ECredential c :
             {CRED_USER_PIN, CRED_USER_PIN_TICKET, CRED_BIO_TICKET, CRED_PINPAD_TICKET})
            if (LoginUser() != TOKEN_LOGIN_SO || c != CRED_USER_PIN)
                m_credentials.Clear(c);
    // Other processes see the new freshness and take their held PIN for stale.
    AdvancePinFreshness();
}

void NimbaToken::ChangeUserPinOnCard(unsigned char* oldPin, unsigned long oldLen,
                                     unsigned char* newPin, unsigned long newLen, bool typed)
{
    IFID& userPin = *GetFileIdObject(FID_USER_PIN, false);
    try {
        // Not typed means the PINs are not in these buffers: verify and change are skipped here,
        // and the bookkeeping below still runs.
        if (typed) {
            m_pNimbaAPI->VerifyPIN(userPin, oldPin, oldLen);
            m_pNimbaAPI->ChangePIN(userPin, newPin, newLen, true, nullptr, 0);
        }
        // The DS PIN follows where the settings keep the two in step. Once the user PIN has
        // changed, its bookkeeping is finished even when the DS PIN cannot follow.
        bool dsFollowed = true;
        // typed is needed here too, since the DS PIN is changed with the same two buffers.
        if (m_dataBase.IsDSSupported() && OSServices::GetDSSynchOption() == 1 && typed) {
            IFID& dsPin = *GetFileIdObject(FID_DS_PIN, false);
            try {
                // The old user PIN is presented as the DS PIN; when they differ, this fails, costs
                // a try of the DS PIN and sets dsFollowed to false.
                m_pNimbaAPI->VerifyPIN(dsPin, oldPin, oldLen);
                m_pNimbaAPI->ChangePIN(dsPin, newPin, newLen, true, nullptr, 0);
                KeepNewDSPin(newPin, newLen, true);
                m_pNimbaAPI->InvalidatePINByFID2(2, dsPin);
            } catch (const ckExcept&) {
                dsFollowed = false;
            }
        }
        AfterUserPinChange(newPin, newLen);
        // Reported after the bookkeeping: the caller sees ckePinInvalid although the user PIN
        // itself has been changed.
        if (!dsFollowed)
            throw ckePinInvalid();
    } catch (...) {
        try {
            m_pNimbaAPI->InvalidatePIN(1);
        } catch (...) {
        }
        throw;
    }
    m_pNimbaAPI->InvalidatePIN(1);
}

// ---- the DS PIN and the DS PUK ----

void NimbaToken::InitPIN4(unsigned char* puk, unsigned long pukLen, unsigned char* newPin,
                          unsigned long newLen, unsigned char userType, unsigned char unblockOnly)
{
    if (userType != kP11DSPin && userType != kP11DSPuk)
        throw ckeUserTypeInvalid();
    if (userType == kP11DSPuk) {
        // Setting the PUK rests on the SO login alone, so a PUK handed in as well is refused as a
        // bad argument.
        if (LoginUser() != TOKEN_LOGIN_SO)
            throw ckeUserNotLoggedIn();
        if (Given(puk, pukLen))
            throw ckeArgumentsBad();
    }
    CInitPINDialogRecord dialogRecord;
    zetInitPINData& record = dialogRecord.Data();
    record.cardType = CardTypeForInitPINData();
    // unblockOnly rules out a dialog. Otherwise a missing new value opens one, and for the DS PIN
    // a missing PUK does too, even when the new PIN is given.
    const bool dialog = unblockOnly == 0 &&
                        (!Given(newPin, newLen) || (userType == kP11DSPin && !Given(puk, pukLen)));
    bool changePukAfterwards = false;
    if (dialog) {
        FillPinDialogRecord(record, userType);
        if (Given(puk, pukLen) && pukLen < sizeof record.old_pin_data) {
            std::memcpy(record.old_pin_data, puk, pukLen);
            record.old_pin_data_size = static_cast<long>(pukLen);
        }
        CPinDialogBinding dialogs;
        // Preset to failure, so a dialog that returns without setting a status is not taken for a
        // success.
        record.status = PB_STATUS_FAIL;
        const int called = dialogs.zetInitPIN(record);
        try {
            // PB_STATUS_OK_CHANGE goes on too: the PUK is changed right afterwards.
            CPinDialogBinding::Judge(called != 0 ? CPinDialogBinding::ECall::ReturnedTrue
                                                 : CPinDialogBinding::ECall::Unavailable,
                                     record.status, true);
        } catch (...) {
            // The record is cleaned up before the error goes on, because the code after this block
            // is not reached.
            dialogs.zetInitCleanup(record);
            throw;
        }
        changePukAfterwards = record.status == PB_STATUS_OK_CHANGE;
    }
    // Without a dialog the arguments pass through unchanged, so they can be empty when unblockOnly
    // is set.
    CPinArgument pukValue{puk, pukLen};
    CPinArgument newValue{newPin, newLen};
    if (dialog) {
        // For the DS PUK the old value stays empty; the caller was refused above if it gave one.
        if (userType == kP11DSPin)
            pukValue = CPinArgument::Of(puk, pukLen, record.old_pin_data, record.old_pin_data_size,
                                        sizeof record.old_pin_data);
        newValue = CPinArgument::Of(newPin, newLen, record.pin_data, record.pin_data_size,
                                    sizeof record.pin_data);
    }

    // Opened after the dialog, so the card is not locked while the user types.
    CPinTransaction transaction(*this, true);
    if (userType == kP11DSPin)
        SetUpDSPin(pukValue.data, pukValue.length, newValue.data, newValue.length, unblockOnly);
    else
        SetUpDSPuk(newValue.data, newValue.length, unblockOnly);
    transaction.End();
    // Runs once the transaction has ended, as SetPIN2 opens its own. The missing new PUK makes it
    // show a dialog, with the current PUK filled in when it fits.
    if (changePukAfterwards)
        SetPIN2(pukValue.data, pukValue.length, nullptr, 0, kP11DSPuk);
}

void NimbaToken::SetUpDSPin(unsigned char* puk, unsigned long pukLen, unsigned char* newPin,
                            unsigned long newLen, unsigned char unblockOnly)
{
    IFID& dsPin = *GetFileIdObject(FID_DS_PIN, false);
    IFID& dsPuk = *GetFileIdObject(FID_DS_PUK, false);
    bool exists = true;
    unsigned char tries = 0;
    // Existence is learned from this query: any ckExcept counts as "no DS PIN yet" and leads to
    // creation below.
    try {
        m_pNimbaAPI->GetDSPINRemainingAttempts(tries);
    } catch (const ckExcept&) {
        exists = false;
    }
    const bool blocked = exists && tries == 0;
    // A PIN that does not exist is created even when unblockOnly is set, so the new value is
    // checked in that case too.
    const bool change = !exists || unblockOnly == 0;
    CDataBase::CPinsRestrictions rules;
    unsigned char unblockLimit = 0, retryLimit = 0;
    m_dataBase.GetDSPINRestrictions(rules, unblockLimit, retryLimit);
    if (change) {
        // With no PIN on the card there are no rules to read from it, so the database's rules are
        // put into the form of a select answer and checked instead.
        if (!exists) {
            _SelectEFResponseStruct fci = RulesAsFCI(rules);
            m_pNimbaAPI->CheckPINRestrictions(fci, newPin, newLen);
        } else {
            m_pNimbaAPI->CheckDSPINRestrictions(newPin, newLen);
        }
    }
    try {
        IBaseCardAPI::CSecureMessaging sm(*m_pNimbaAPI);
        // The PUK authorizes what follows: creating, unlocking or changing the DS PIN.
        m_pNimbaAPI->VerifyPIN(dsPuk, puk, pukLen);
        if (!exists) {
            std::unique_ptr<IIEFAccessCondition> ac(CreateIEFAccessCondition(
                IIEFAccessCondition::IEF_DS_SET_UP_15, 0, IBaseCardAPI::SM_NONE));
            m_pNimbaAPI->CreatePIN(dsPin, retryLimit, newPin, newLen, ac.get(), nullptr, 0, nullptr,
                                   0, unblockLimit, rules.Bytes(), 10);
        } else {
            // Unlocked before the change, and just when no tries are left. An unblock of a PIN
            // that is not blocked verifies the PUK and goes on to the condition step.
            if (blocked)
                m_pNimbaAPI->UnlockPIN(dsPin);
            if (unblockOnly == 0) {
                m_pNimbaAPI->ChangePIN(dsPin, newPin, newLen, false, nullptr, 0);
                // With true, a held DS PIN record is replaced as well as a ticket.
                KeepNewDSPin(newPin, newLen, true);
            }
            // A DS PIN still in its first set-up state moves on to the state of a set PIN.
            if (MatchesKeyCondition(dsPin, IIEFAccessCondition::IEF_DS_SET_UP_14))
                SetKeyCondition(dsPin, IIEFAccessCondition::IEF_DS_SET_UP_15);
        }
    } catch (...) {
        try {
            // The PUK is closed on failure too, and an error in doing so does not hide the first
            // one.
            m_pNimbaAPI->InvalidatePINByFID2(2, dsPuk);
        } catch (...) {
        }
        throw;
    }
    m_pNimbaAPI->InvalidatePINByFID2(2, dsPuk);
}

// ---- the SO key and credentials of a new card ----

void NimbaToken::CreatePINs(unsigned char* soPin, unsigned long len, bool soIsKey,
                            bool checkRestrictions)
{
    IFID& soKey = *GetFileIdObject(FID_SO_PIN, false);
    bool fingerprintKey = true;
    try {
        // Tells by selecting whether the composite key exists; any exception counts as absent.
        m_pNimbaAPI->SelectEF(*GetFileIdObject(FID_COMPOSITE_USER_KEY, false), nullptr);
    } catch (...) {
        fingerprintKey = false;
    }
    // Both are needed: the request to keep the fingerprints and the key they hang on. The existing
    // SO key is then not created anew.
    const bool keepSOKey = ShouldRetainBioFingerprint() && fingerprintKey;
    // Declared outside the branch so that secure messaging, once started, lasts through the SO's
    // proof and the user credentials. It stays null when the SO key is kept.
    std::unique_ptr<IBaseCardAPI::CSecureMessaging> sm;
    if (!keepSOKey) {
        unsigned int attempts = 0x3FF;
        try {
            attempts = m_dataBase.GetPINsMaxAttemptsInfo();
        } catch (const ckExcept&) {
            // Falls back to the default when the database has no value to give.
            attempts = 0x3FF;
        }
        // The SO's tries sit in bits 8 to 11: 0x3FF >> 8 is 3, so the default gives three tries.
        const unsigned char soTries = static_cast<unsigned char>((attempts >> 8) & 0x0F);
        std::unique_ptr<IIEFAccessCondition> ac(CreateIEFAccessCondition(
            IIEFAccessCondition::IEF_SO_KEY, attempts, IBaseCardAPI::SM_NONE));
        if (soIsKey) {
            // A DES key of 8, 16 or 24 bytes is accepted; FIPS mode rules out 8, the single DES
            // key.
            if ((FIPSMode() && len != 16 && len != 24) || (len != 8 && len != 16 && len != 24))
                throw ckePinLenRange();
            sm.reset(new IBaseCardAPI::CSecureMessaging(*m_pNimbaAPI));
            m_pNimbaAPI->CreateChalRespPIN(soKey, soTries, soPin, len, *ac, 3);
            // Records which kind of SO credential the card now has; the PIN branch sets it to 0.
            m_soPinIsChalResp = 1;
        } else {
            CDataBase::CPinsRestrictions rules;
            m_dataBase.GetSOPINRestrictions(rules);
            if (checkRestrictions) {
                _SelectEFResponseStruct fci = RulesAsFCI(rules);
                m_pNimbaAPI->CheckPINRestrictions(fci, soPin, len);
            }
            // Started after the rule check, so a refused PIN ends before secure messaging begins,
            // but before the command that carries the PIN.
            sm.reset(new IBaseCardAPI::CSecureMessaging(*m_pNimbaAPI));
            m_pNimbaAPI->CreatePIN(soKey, soTries, soPin, len, ac.get(), nullptr, 0, nullptr, 0, 3,
                                   rules.Bytes(), 10);
            m_soPinIsChalResp = 0;
        }
    }

    // The SO proves itself before the user's credentials are made.
    if (!soIsKey) {
        m_pNimbaAPI->VerifyPIN(soKey, soPin, len);
    } else if (keepSOKey && m_pNimbaAPI->PinIsVerified(soKey)) {
        // The kept SO key is already verified, so it is replaced directly by the new key without a
        // challenge.
        m_pNimbaAPI->ChangeDESKey(soKey, soPin, len, nullptr, 0, nullptr, 0);
    } else {
        // The order is fixed: select the key, fetch the card's challenge, then answer it. The
        // response is computed from that challenge, so another GetRandom in between would spoil
        // it.
        m_pNimbaAPI->SelectEF(soKey, nullptr);
        unsigned char challenge[8] = {};
        m_pNimbaAPI->GetRandom(sizeof challenge, challenge);
        unsigned char response[8] = {};
        CTokenCredentials::SOChallengeResponse(soPin, len, challenge, response);
        m_pNimbaAPI->ExternalAuthenticate(response, sizeof response, nullptr);
        explicit_bzero(response, sizeof response);
    }

    // The random user PIN is made again only when it breaks the rules (inside InitPINNoLock);
    // a card error is reported as it is.
    unsigned char header[sizeof kBioHeader];
    // Copied into a writable local; the text has no terminating zero, so sizeof gives exactly its
    // 20 bytes.
    std::memcpy(header, kBioHeader, sizeof header);
    // No PIN is passed in, which leaves InitPINNoLock to make a random one.
    InitPINNoLock(header, sizeof header, nullptr, 0, nullptr, 0);

    CreateTransport2Key();
}

void NimbaToken::CreateTransport2Key()
{
    // Transport key 2 guards nothing but the minidriver cache file (through the composite key
    // 0x32); its code is the one VerifyTransportation2Key presents.
    IFID* key = GetFileIdObject(FID_TRANSPORT2_KEY, false);
    if (key == nullptr)
        throw ckeGeneralError();
    // Held in a buffer type that wipes itself, so the code is gone from memory however this method
    // ends.
    OSServices::WipedBytes code = NimbaTransportCodes::Transport2Code();
    std::unique_ptr<IIEFAccessCondition> ac(CreateIEFAccessCondition(
        IIEFAccessCondition::IEF_TRANSPORT_COMPOSITE, 0, IBaseCardAPI::SM_NONE));
    unsigned char rules[10] = {0x04, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    // As in SetUpDSPin, the second argument is the retry limit, here 3, and the number before the
    // rules is the unblock limit, here 0.
    m_pNimbaAPI->CreatePIN(*key, 3, code.data(), code.size(), ac.get(), nullptr, 0, nullptr, 0, 0,
                           rules, sizeof rules);
}
