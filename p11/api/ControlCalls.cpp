// C_Control: the vendor call through which applications and the PIN tool read and change the
// token settings and token state that PKCS#11 has no call for. Every carried-out command selects
// exactly one operation of the slot's token; C_Control checks the caller's buffer against what
// that operation reads or writes, checks who asks for the two commands that hand out or destroy
// credentials, finds the token and calls the operation.
#include <cstdint>
#include <cstring>

#include "api/CallFrame.h"
#include "api/VendorCalls.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "pindialog/zetControlCodes.h"
#include "services/ZetExport.h"
#include "token/IToken.h"
#include "token/RecognitionWait.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;

const CCallRule kControl{"C_Control", EApiLock::Shared, ERemap::None, EOkLine::WithoutBlank,
                         "<== C_Control - End\n"};

// What C_Control itself requires of data and *length before the token is asked.
enum class ECheck {
    None,        // the operation receives neither (or tests them itself)
    Data,        // data not NULL
    DataMin,     // data not NULL and *length at least minLength
    DataNonZero, // data not NULL and *length not 0
    DataExact,   // data not NULL and *length equal to minLength
    NoData,      // data NULL and *length 0
    InfoStruct,  // data not NULL and *length as long as the record version asks
};

// Who must be logged in on the token.
enum class EWho { Anyone, SO, User };

struct CControlCommand {
    uint32_t code;
    const char* trace; // the command's own trace line, or null
    ECheck check;
    unsigned long minLength;
    EWho who;
};

const CControlCommand kCommands[] = {
    {CONTROL_SET_COMPLEXITY, "\n C_Control - CONTROL_SET_COMPLEXITY", ECheck::DataMin, 152,
     EWho::Anyone},
    {CONTROL_GET_COMPLEXITY, "\n C_Control - CONTROL_GET_COMPLEXITY", ECheck::Data, 0,
     EWho::Anyone},
    {CONTROL_SET_USER_MUST_CHANGE, "\n C_Control - CONTROL_SET_USER_MUST_CHANGE", ECheck::None, 0,
     EWho::Anyone},
    {CONTROL_GET_USER_PIN_INFO, "\n C_Control - CONTROL_GET_USER_PIN_INFO", ECheck::DataMin, 2,
     EWho::Anyone},
    {CONTROL_GET_SO_PIN_INFO, "\n C_Control - CONTROL_GET_SO_PIN_INFO", ECheck::DataMin, 2,
     EWho::Anyone},
    {CONTROL_SET_TOKEN_LABEL, "\n C_Control - CONTROL_SET_TOKEN_LABEL", ECheck::Data, 0,
     EWho::Anyone},
    {CONTROL_WIPE_CARD_CONTENTS, nullptr, ECheck::None, 0, EWho::SO},
    {CONTROL_CHECK_IF_FID_EXISTS, nullptr, ECheck::DataMin, 2, EWho::Anyone},
    // The token tests the PIN's length and pointer itself.
    {CONTROL_VERIFY_SO_PIN, nullptr, ECheck::None, 0, EWho::Anyone},
    {CONTROL_SET_USER_HOW_MANY_DAYS, "\n C_Control - CONTROL_SET_USER_HOW_MANY_DAYS",
     ECheck::DataMin, 4, EWho::Anyone},
    {CONTROL_SET_USER_HOW_MANY_MINUTES, "\n C_Control - CONTROL_SET_USER_HOW_MANY_MINUTES",
     ECheck::DataMin, 4, EWho::Anyone},
    {CONTROL_GET_FIPS_MODE, "\n C_Control - CONTROL_GET_FIPS_MODE", ECheck::DataNonZero, 0,
     EWho::Anyone},
    {CONTROL_GET_NUM_OF_FINGRES_ENROLLED, "\n C_Control - CONTROL_GET_NUM_OF_FINGRES_ENROLLED",
     ECheck::DataNonZero, 0, EWho::Anyone},
    {CONTROL_GET_DIVERSIFY_DATA, "\n C_Control - CONTROL_GET_DIVERSIFY_DATA", ECheck::DataExact, 8,
     EWho::Anyone},
    {CONTROL_SET_DIVERSIFY_DATA, "\n C_Control - CONTROL_SET_DIVERSIFY_DATA", ECheck::Data, 0,
     EWho::Anyone},
    {CONTROL_SET_TOKEN_WRITE_PROTECTED, nullptr, ECheck::None, 0, EWho::Anyone},
    {CONTROL_GET_VERIFICATION_TYPE, "\n C_Control - CONTROL_GET_VERIFICATION_TYPE",
     ECheck::DataExact, 1, EWho::Anyone},
    {CONTROL_SET_VERIFICATION_TYPE, "\n C_Control - CONTROL_SET_VERIFICATION_TYPE", ECheck::Data, 0,
     EWho::Anyone},
    {CONTROL_GET_CARD_VERIFICATION_TYPE, "\n C_Control - CONTROL_GET_VERIFICATION_TYPE",
     ECheck::DataExact, 1, EWho::Anyone},
    {CONTROL_GET_BIOMETRIC_TICKET, "\n C_Control - CONTROL_GET_BIOMETRIC_TICKET", ECheck::Data, 0,
     EWho::User},
    {CONTROL_CHECK_IF_PIN_EXPIRED, "\n C_Control - CONTROL_CHECK_IF_PIN_EXPIRED", ECheck::DataExact,
     1, EWho::Anyone},
    {CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK,
     "\n C_Control - CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK", ECheck::DataMin, 1, EWho::Anyone},
    {CONTROL_SET_USER_TO_PIN, "\n C_Control - CONTROL_SET_USER_TO_PIN", ECheck::NoData, 0,
     EWho::Anyone},
    {CONTROL_GET_INFO_STRUCT, "\n C_Control - CONTROL_GET_INFO_STRUCT", ECheck::InfoStruct, 0,
     EWho::Anyone},
    {CONTROL_GET_DS_PIN_INFO, "\n C_Control - CONTROL_GET_DS_PIN_INFO", ECheck::DataMin, 2,
     EWho::Anyone},
    {CONTROL_GET_DS_PUK_INFO, "\n C_Control - CONTROL_GET_DS_PUK_INFO", ECheck::DataMin, 2,
     EWho::Anyone},
    {CONTROL_CHECK_IF_DS_IS_SUPPORTED, nullptr, ECheck::DataMin, 1, EWho::Anyone},
    {CONTROL_GET_DS_SYNCH_OPTION, nullptr, ECheck::DataMin, 1, EWho::Anyone},
    {CONTROL_REFRESH_CACHE_COUNTER_FROM_CARD, nullptr, ECheck::None, 0, EWho::Anyone},
    {CONTROL_START_USING_MEMORY_CACHE_COUNTER, nullptr, ECheck::None, 0, EWho::Anyone},
    {CONTROL_END_USING_MEMORY_CACHE_COUNTER, nullptr, ECheck::None, 0, EWho::Anyone},
    {CONTROL_TOKEN_INITIALIZED, "\n C_Control - CONTROL_TOKEN_INITIALIZED", ECheck::DataExact, 1,
     EWho::Anyone},
};

static_assert(sizeof kCommands / sizeof kCommands[0] == 32, "C_Control carries out 32 commands");

const CControlCommand* FindCommand(uint32_t code)
{
    for (const CControlCommand& command : kCommands)
        if (command.code == code)
            return &command;
    return nullptr;
}

// The vendor information record: its first 4 bytes (host order) are its version, and the
// operation fills 4, 24 or 89 bytes for version 0, 1 and 2 or later.
unsigned long InfoStructLength(const unsigned char* data)
{
    uint32_t version = 0;
    std::memcpy(&version, data, sizeof version);
    if (version == 0)
        return 4;
    if (version == 1)
        return 24;
    return 89;
}

void CheckArguments(const CControlCommand& command, const unsigned char* data, CK_ULONG length)
{
    bool ok = true;
    switch (command.check) {
    case ECheck::None:
        break;
    case ECheck::Data:
        ok = data != nullptr;
        break;
    case ECheck::DataMin:
        ok = data != nullptr && length >= command.minLength;
        break;
    case ECheck::DataNonZero:
        ok = data != nullptr && length != 0;
        break;
    case ECheck::DataExact:
        ok = data != nullptr && length == command.minLength;
        break;
    case ECheck::NoData:
        ok = data == nullptr && length == 0;
        break;
    case ECheck::InfoStruct:
        ok = data != nullptr && length >= 4 && length >= InfoStructLength(data);
        break;
    }
    if (!ok)
        throw ckeArgumentsBad();
}

void CheckWho(const CControlCommand& command, const IToken& token)
{
    // Wiping destroys every user's data and the ticket is a reusable credential: neither is
    // given to a process that has not logged in for it. Nothing reaches the card before this.
    if (command.who == EWho::SO && token.LoginUser() != TOKEN_LOGIN_SO)
        throw ckeUserNotLoggedIn();
    if (command.who == EWho::User && token.LoginUser() != TOKEN_LOGIN_USER)
        throw ckeUserNotLoggedIn();
}

void Dispatch(uint32_t code, IToken& token, unsigned char* data, CK_ULONG_PTR length)
{
    unsigned long* len = length;
    switch (code) {
    case CONTROL_SET_COMPLEXITY:
        token.SetPINsComplexity(data, *len);
        break;
    case CONTROL_GET_COMPLEXITY:
        token.GetPINsComplexity(data, *len);
        break;
    case CONTROL_SET_USER_MUST_CHANGE:
        token.SetUserMustChange();
        break;
    case CONTROL_GET_USER_PIN_INFO:
        token.GetUserPINInfo(data, len);
        break;
    case CONTROL_GET_SO_PIN_INFO:
        token.GetSOPINInfo(data, len);
        break;
    case CONTROL_SET_TOKEN_LABEL:
        token.SetTokenLabel(data, *len);
        break;
    case CONTROL_WIPE_CARD_CONTENTS:
        token.WipeCard();
        break;
    case CONTROL_CHECK_IF_FID_EXISTS:
        token.CheckIfFIDExists(data, len);
        break;
    case CONTROL_VERIFY_SO_PIN:
        token.VerifySOPin(data, *len);
        break;
    case CONTROL_SET_USER_HOW_MANY_DAYS:
        token.SetUserHowManyDays(data, *len);
        break;
    case CONTROL_SET_USER_HOW_MANY_MINUTES:
        token.SetUserHowManyMinutes(data, *len);
        break;
    case CONTROL_GET_FIPS_MODE:
        data[0] = token.FIPSMode() ? 1 : 0;
        break;
    case CONTROL_GET_NUM_OF_FINGRES_ENROLLED:
        token.GetNumOfFingersEnrolled(data, len);
        break;
    case CONTROL_GET_DIVERSIFY_DATA:
        token.GetDiversifyData(data, len);
        break;
    case CONTROL_SET_DIVERSIFY_DATA:
        token.SetDiversifyData(data, *len);
        break;
    case CONTROL_SET_TOKEN_WRITE_PROTECTED:
        token.SetTokenWriteProtected();
        break;
    case CONTROL_GET_VERIFICATION_TYPE:
        token.GetVerificationType(data, len, false);
        break;
    case CONTROL_SET_VERIFICATION_TYPE:
        token.SetVerificationType(data, *len);
        break;
    case CONTROL_GET_CARD_VERIFICATION_TYPE:
        token.GetVerificationType(data, len, true);
        break;
    case CONTROL_GET_BIOMETRIC_TICKET:
        token.GetBioTicket(data, len);
        break;
    case CONTROL_CHECK_IF_PIN_EXPIRED:
        token.CheckIfPinHasExpired(data, len);
        break;
    case CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK:
        token.SetUserMustChangeAfterUnlock(data, *len);
        break;
    case CONTROL_SET_USER_TO_PIN:
        token.SetUserToPIN();
        break;
    case CONTROL_GET_INFO_STRUCT:
        token.GetInfoStruct(data, *len);
        break;
    case CONTROL_GET_DS_PIN_INFO:
        token.GetDSPINInfo(data, len);
        break;
    case CONTROL_GET_DS_PUK_INFO:
        token.GetDSPUKInfo(data, len);
        break;
    case CONTROL_CHECK_IF_DS_IS_SUPPORTED:
        token.CheckIfDSIsSupported(data, len);
        break;
    case CONTROL_GET_DS_SYNCH_OPTION:
        token.GetDSSynchOption(data, len);
        break;
    case CONTROL_REFRESH_CACHE_COUNTER_FROM_CARD:
        token.RefreshCacheCounterFromCard();
        break;
    case CONTROL_START_USING_MEMORY_CACHE_COUNTER:
        token.StartUsingMemoryCacheCounter();
        break;
    case CONTROL_END_USING_MEMORY_CACHE_COUNTER:
        token.EndUsingMemoryCacheCounter();
        break;
    case CONTROL_TOKEN_INITIALIZED:
        token.TokenInitialized(data, len);
        break;
    default:
        throw ckeFunctionNotSupported();
    }
}

} // namespace

ZET_EXPORT CK_RV C_Control(CK_SLOT_ID slotID, CK_ULONG command, CK_BYTE_PTR data,
                           CK_ULONG_PTR length)
{
    return ZetApi::RunCall(
        kControl, 0, [&](std::ostream& os) { os << " (slotId = " << slotID << ")"; },
        [&](CCallHolds&, CApiLock&) {
            if (length == nullptr)
                throw ckeArgumentsBad();
            ZetApi::Trace("\n C_Control - 1");
            // Only the low 32 bits select the command.
            const uint32_t code = static_cast<uint32_t>(command);
            const CControlCommand* entry = FindCommand(code);
            if (entry == nullptr)
                throw ckeFunctionNotSupported();
            if (entry->trace != nullptr)
                ZetApi::Trace(entry->trace);
            CSlotListLock hold(*CSlotVector::ms_pSlots);
            CSlot* slot = CSlotVector::ms_pSlots->Get(slotID);
            TokenRecognition::WaitWhileRecognising(*slot);
            CheckArguments(*entry, data, *length);
            IToken* token = slot->GetToken();
            if (token == nullptr)
                throw ckeTokenNotRecognized();
            CheckWho(*entry, *token);
            Dispatch(code, *token, data, length);
        });
}
