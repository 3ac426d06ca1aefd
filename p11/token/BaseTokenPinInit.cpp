// CBaseToken: the card-independent part of the user's credential set-up (C_InitPIN and its
// vendor form): which credentials the card needs (PIN, fingerprints or both, after an unlock or
// for a first set-up), the PIN-initialisation dialog, and the bookkeeping after an unlock. The
// card token writes the credentials (InitPINInternal).
#include <string.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "pindialog/pkcsPinDialog.h"
#include "services/EnvServices.h"
#include "services/WipedBytes.h"
#include "token/BaseToken.h"
#include "token/BaseTokenFrame.h"
#include "token/ISlot.h"
#include "token/PinDialogBinding.h"
#include "token/PinDialogRecords.h"

namespace {

// The name of the fingerprint matcher that accompanies templates sent to the card.
const unsigned char kBioHeader[] = {'N', 'i', 'm', 'b', 'a', 'B', 'i', 'o', ' ', 'M',
                                    'a', 't', 'c', 'h', 'e', 'r', ' ', '3', '.', '0'};
constexpr unsigned long kBioHeaderLength = sizeof kBioHeader;
constexpr unsigned long kPinCapacity = 64;
constexpr unsigned long kTemplateCapacity = 10000;
constexpr unsigned char kNoDefaultFinger = 100;

// zetInitCleanup for the record when the scope is left by an exception (or an early success).
class CInitCleanupOnFailure {
public:
    CInitCleanupOnFailure(CPinDialogBinding& dialogs, zetInitPINData& record)
        : m_dialogs(dialogs), m_record(record)
    {}
    ~CInitCleanupOnFailure()
    {
        if (std::uncaught_exceptions() > m_pending)
            m_dialogs.zetInitCleanup(m_record);
    }
    CInitCleanupOnFailure(const CInitCleanupOnFailure&) = delete;
    CInitCleanupOnFailure& operator=(const CInitCleanupOnFailure&) = delete;

private:
    CPinDialogBinding& m_dialogs;
    zetInitPINData& m_record;
    int m_pending = std::uncaught_exceptions();
};

} // namespace

void CBaseToken::InitPINGui(unsigned char* pin, unsigned long len, bool* fingers, bool showDialog,
                            unsigned char pinType, zetInitPINData& record, bool force,
                            unsigned char* pinOut, unsigned long* pinOutLen,
                            unsigned char* headerOut, unsigned long* headerOutLen,
                            unsigned char* template1, unsigned long* template1Len,
                            unsigned char* template2, unsigned long* template2Len,
                            unsigned char* fingerOut, unsigned char maxFingers)
{
    (void)showDialog;
    (void)template2;
    CheckForTokenAccessibility();
    const bool pinGiven = pin != nullptr && len != 0;
    if (pinGiven && !force) {
        if (pinOutLen != nullptr)
            *pinOutLen = 0;
        if (template1Len != nullptr)
            *template1Len = 0;
        return;
    }
    explicit_bzero(&record, sizeof record);
    record.cardType = CardTypeForInitPINData();
    if (pinType != KEY_TYPE_PIN) {
        unsigned char quality = 0;
        unsigned int threshold = 0;
        BeginTokenTransaction(false, true);
        try {
            m_dataBase.GetMatcherParams(quality, threshold);
        } catch (...) {
            try {
                EndTokenTransaction(false);
            } catch (...) {
            }
            throw;
        }
        EndTokenTransaction(false);
        record.imageQuality = quality;
        record.purpose = threshold;
    }
    // The record has no field of its own for the card handle: the connection's handle travels
    // in the talker field, which the dialogs carry untouched.
    record.hTalker = GetPCSCCardHandle();
    record.hContext = GetPCSCCardContext();
    std::memcpy(record.reader_name, m_slot.SlotInfo().slotDescription,
                std::min(sizeof record.reader_name, sizeof m_slot.SlotInfo().slotDescription));
    record.label_size = sizeof m_tokenInfo.label;
    std::memcpy(record.label_data, m_tokenInfo.label, sizeof record.label_data);
    record.isSO = false;
    record.pinType = pinType;
    record.maxFingers = maxFingers;
    if (fingers != nullptr)
        std::copy(fingers, fingers + MAX_FINGERS, record.fingers);
    record.slotID = m_slot.Id();

    CPinDialogBinding dialogs;
    dialogs.RunInitPIN(record);

    if (record.pinType == KEY_TYPE_PIN) {
        if (headerOutLen != nullptr)
            *headerOutLen = 0;
        if (template1Len != nullptr)
            *template1Len = 0;
        if (template2Len != nullptr)
            *template2Len = 0;
    } else {
        if (headerOut != nullptr && headerOutLen != nullptr && *headerOutLen >= kBioHeaderLength) {
            std::memcpy(headerOut, kBioHeader, kBioHeaderLength);
            *headerOutLen = kBioHeaderLength;
        }
        if (fingerOut != nullptr) {
            *fingerOut = 0;
            for (int i = 0; i < MAX_FINGERS; ++i)
                if (record.fingers[i]) {
                    *fingerOut = static_cast<unsigned char>(i);
                    break;
                }
        }
        // The captured template, where the caller has room for it.
        if (template1 != nullptr && template1Len != nullptr) {
            const unsigned long got =
                std::min<unsigned long>(record.verifyDataLen, sizeof record.verifyData);
            if (got > *template1Len)
                throw ckeFunctionFailed();
            std::memcpy(template1, record.verifyData, got);
            *template1Len = got;
        }
        if (template2Len != nullptr)
            *template2Len = 0;
    }
    if (pinOutLen == nullptr)
        return;
    if (record.pinType == KEY_TYPE_BIOMETRIC) {
        *pinOutLen = 0;
        return;
    }
    // The dialog's PIN: its length is the dialog's word, so it is checked against both buffers.
    if (record.pin_data_size < 0 ||
        static_cast<unsigned long>(record.pin_data_size) >= sizeof record.pin_data ||
        pinOut == nullptr)
        throw ckeFunctionFailed();
    std::memcpy(pinOut, record.pin_data, static_cast<size_t>(record.pin_data_size));
    *pinOutLen = static_cast<unsigned long>(record.pin_data_size);
}

void CBaseToken::InitPINImpl(unsigned char* pin, unsigned long len, bool preferPin,
                             unsigned char showDialog, bool option)
{
    const bool pinGiven = pin != nullptr && len != 0;

    // What the card holds now.
    unsigned char states[2] = {};
    unsigned char maxFingers = 1;
    unsigned char type = KEY_TYPE_PIN;
    bool synchronise = false;
    {
        CTokenFrame frame(*this, CTokenFrame::WRITE);
        m_pCardAPI->GetUserPINRemainingAttempts(states, 2);
        maxFingers = m_dataBase.GetMaxBioFingers();
        type = GetCardVerificationType(false);
        frame.End();
    }
    const bool pinLocked =
        (states[0] == 0 && type != KEY_TYPE_BIOMETRIC) || PinIsLockedSpecificCard();
    const bool fingerLocked = states[1] == 0 && type != KEY_TYPE_PIN;
    if (!pinLocked && !fingerLocked && m_dataBase.IsDSSupported() &&
        OSServices::GetDSSynchOption() == 1) {
        CTokenFrame frame(*this, CTokenFrame::WRITE);
        unsigned char dsTries = 0;
        m_pCardAPI->GetDSPINRemainingAttempts(dsTries);
        frame.End();
        synchronise = true;
    }

    // What to set up.
    bool dialogNeeded = false;
    bool enrolFingers = false;
    if (!pinGiven) {
        if (pinLocked || synchronise) {
            dialogNeeded = true;
            if (!fingerLocked && preferPin)
                type = KEY_TYPE_PIN;
        } else if (fingerLocked) {
            type = KEY_TYPE_BIOMETRIC;
        } else {
            if ((m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) != 0) {
                if (type == KEY_TYPE_PIN)
                    throw ckeArgumentsBad();
                type = KEY_TYPE_BIOMETRIC;
            }
            enrolFingers = true;
        }
        if (type == KEY_TYPE_PIN_OR_BIOMETRIC && pinLocked && !fingerLocked && !preferPin)
            enrolFingers = true;
    }

    CInitPINDialogRecord dialogRecord;
    zetInitPINData& record = dialogRecord.Data();
    CPinDialogBinding dialogs;
    CInitCleanupOnFailure cleanup(dialogs, record);

    // The PIN part.
    const bool pinPart = type != KEY_TYPE_BIOMETRIC &&
                         !(pinLocked && type == KEY_TYPE_PIN_OR_BIOMETRIC && !preferPin);
    if (pinPart) {
        OSServices::WipedBytes typed(kPinCapacity, 0);
        unsigned long typedLen = 0;
        unsigned char* newPin = pin;
        unsigned long newLen = len;
        // Without a PIN of the caller's the PIN comes from the dialog: a set-up without any PIN
        // would mark the user PIN initialised while the card kept the old one.
        if (!pinGiven) {
            InitPINGui(nullptr, 0, nullptr, dialogNeeded || showDialog != 0, KEY_TYPE_PIN, record,
                       false, typed.data(), &typedLen, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, maxFingers);
            newPin = typed.data();
            newLen = typedLen;
        }
        InitPINInternal(newPin, newLen, KEY_TYPE_PIN, record, nullptr, 0, nullptr, 0, 0, true, 0,
                        option);
    }

    // The fingerprint part: at most as many passes as fingers may be enrolled.
    if (type != KEY_TYPE_PIN) {
        const unsigned int passes = std::max<unsigned int>(1, maxFingers);
        unsigned int enrolled = 0;
        for (unsigned int pass = 0; pass < passes && enrolled < maxFingers; ++pass) {
            const bool withDialog = enrolFingers || showDialog != 0;
            unsigned char header[kBioHeaderLength] = {};
            unsigned long headerLen = sizeof header;
            OSServices::WipedBytes templ(kTemplateCapacity, 0);
            unsigned long templLen = kTemplateCapacity;
            unsigned char finger = 0;
            if (withDialog) {
                bool fingers[MAX_FINGERS] = {};
                InitPINGui(nullptr, 0, fingers, true, KEY_TYPE_BIOMETRIC, record, true, nullptr,
                           nullptr, header, &headerLen, templ.data(), &templLen, nullptr, nullptr,
                           &finger, maxFingers);
                if (pass == 0) {
                    // A new enrolment replaces the fingers on the card.
                    CTokenFrame frame(*this, CTokenFrame::WRITE);
                    bool onCard[MAX_FINGERS] = {};
                    m_pCardAPI->GetFinger(onCard);
                    m_pCardAPI->RemoveFingers(onCard);
                    m_dataBase.SetDefaultFinger(kNoDefaultFinger);
                    frame.End();
                }
            } else if (!fingerLocked) {
                // Nothing to enrol and nothing to unblock (the record is cleaned up on the way).
                throw ckeOK();
            } else {
                headerLen = 0;
                templLen = 0;
            }
            InitPINInternal(nullptr, 0, KEY_TYPE_BIOMETRIC, record, header, headerLen, templ.data(),
                            templLen, finger, true, 0, false);
            if (!withDialog)
                break; // the fingerprint key is unblocked; nothing more without a dialog
            VerifyBiometricPIN(nullptr, 0, nullptr, 0, finger);
            ++enrolled;
        }
    }

    // An unlock: the PIN counts as changed, or the user must change it at the next login.
    if (pinLocked) {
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
}
