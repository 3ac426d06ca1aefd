// Card recognition: the credential-provider ATR, the ATR list files, the configured and the
// built-in supported card, the applet check and the probe of the user's verification type.
#include "NIMBAToken/NIMBARecognition.h"

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "card/TalkResult.h"
#include "card/ZETTalk.h"
#include "card/commands/NIMBACard.h"
#include "services/ATRList.h"
#include "services/ckExcept.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace NimbaRecognition {

const unsigned char kCredentialProviderATR[18] = {0x3B, 0xD7, 0x18, 0x00, 0x81, 0xB1,
                                                  0x80, 0x7D, 0x1F, 0x03, 0x80, 0x51,
                                                  0x00, 0x61, 0x90, 0x30, 0x30, 0x3E};
const char kBuiltInCardName[] = "Calvorant (F)";
const unsigned char kBuiltInATR[15] = {0x3B, 0xD5, 0x00, 0xFF, 0x80, 0x91, 0xFE, 0x1F,
                                       0xC3, 0x80, 0x73, 0xC8, 0x21, 0x10, 0x00};
// Only bits set here are compared. The pattern must be 0 wherever the mask is 0, because the
// masked ATR is compared with the pattern as it stands: with mask F0, a byte 8F becomes 80 and
// matches.
const unsigned char kBuiltInATRMask[15] = {0xFF, 0xFF, 0x00, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00};
const unsigned char kNimbaAID[12] = {0xA0, 0x00, 0x00, 0x01, 0x64, 0x4E,
                                     0x49, 0x4D, 0x42, 0x41, 0x00, 0x01};
const char kCardFamily[] = "Calvorant";

namespace {
// The registry key that the platform's ATR-list lookup takes; this platform does not use it.
char g_cardsKey[] =
    "SOFTWARE\\Korvel Smartcard Solutions\\Calvorant Client\\TokenLibs\\Calvorant\\Cards";

bool InListFile(const unsigned char* atr, std::size_t length, const char* listFile)
{
    // The limit of 36 is the size of the copy below, and it also keeps the length in range for the
    // narrowing casts.
    if (atr == nullptr || length == 0 || length > 36)
        return false;
    if (listFile != nullptr)
        return OSServices::IsATRInListFile(listFile, atr, static_cast<long>(length));
    unsigned char copy[36];
    std::memcpy(copy, atr, length);
    return OSServices::IsOurATR(copy, static_cast<short>(length), g_cardsKey);
}

unsigned long ConfiguredCardCount()
{
    // The lookup is handed a local copy of the family name, and null in place of the records, so
    // it only reports a count.
    char family[sizeof kCardFamily];
    std::memcpy(family, kCardFamily, sizeof family);
    unsigned long count = 0;
    OSServices::GetSupportedCards(family, nullptr, &count);
    return count;
}

// Ends what CheckPinType opened, in reverse order, whatever happened in between.
struct PinTypeConnection {
    // Each member is set only once its step has succeeded, so the destructor undoes exactly what
    // was done, however CheckPinType is left.
    void* talker = nullptr;
    bool open = false;
    bool inTransaction = false;
    ~PinTypeConnection()
    {
        if (inTransaction)
            ZETTalkEndTransaction(talker);
        if (open)
            ZETTalkCloseReader(talker);
        if (talker != nullptr)
            ZETTalkDestroyTalker(talker);
    }
};
} // namespace

bool IsCredentialProviderATR(const unsigned char* atr, std::size_t length)
{
    return atr != nullptr && length == sizeof kCredentialProviderATR &&
           std::memcmp(atr, kCredentialProviderATR, length) == 0;
}

bool MatchesBuiltInATR(const unsigned char* atr, std::size_t length)
{
    // The equal length also keeps the loop's index inside both the pattern and the mask.
    if (atr == nullptr || length != sizeof kBuiltInATR)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if ((atr[i] & kBuiltInATRMask[i]) != kBuiltInATR[i])
            return false;
    return true;
}

ATRVerdict ClassifyATR(const unsigned char* atr, std::size_t length, const char* listFile)
{
    // Tested first, so this ATR gets its own verdict even if a list file or the configured cards
    // would accept it.
    if (IsCredentialProviderATR(atr, length))
        return ATRVerdict::CredentialProvider;
    try {
        // Without a reader name and key-type byte, the check stays with the ATR and does not
        // contact a card.
        CheckIfATRSupported(atr, static_cast<unsigned long>(length), nullptr, nullptr, false,
                            listFile);
        return ATRVerdict::Recognised;
    } catch (const ckeTokenNotRecognized&) {
        // Only the refusal of the ATR becomes a verdict; other exceptions pass on to the caller.
        return ATRVerdict::Unsupported;
    }
}

void CheckIfATRSupported(const unsigned char* atr, unsigned long length, const char* readerName,
                         unsigned char* keyType, bool transactionHeld, const char* listFile)
{
    // A listed ATR is accepted at once, and the platform is asked about configured cards only when
    // the list does not have it.
    if (!InListFile(atr, length, listFile)) {
        // A platform with configured cards of the family accepts the ATR as it is; without
        // any, only the built-in entry can.
        if (ConfiguredCardCount() == 0 && !MatchesBuiltInATR(atr, length))
            throw ckeTokenNotRecognized();
    }
    // A failing probe throws out of here, so an accepted ATR can still end in an exception when
    // both pointers are given.
    if (readerName != nullptr && keyType != nullptr)
        CheckPinType(readerName, keyType, transactionHeld);
}

unsigned char ResolveVerificationType(NimbaCardAPI& api, unsigned char type)
{
    // Only type 4 is open to refinement, first by the setting and then by a byte on the card;
    // other types return unchanged.
    if (type != 4)
        return type;
    char name[] = "verificationType";
    unsigned long setting = OSServices::GetBioKeyVal(true, name);
    // 0xFFFFFFFF is treated like 0x10, the value that lets the card decide. Any other setting wins
    // without reading the card and is cut to its low byte: 0x103 gives 3.
    if (setting == 0xFFFFFFFFUL)
        setting = 0x10;
    if (setting != 0x10)
        return static_cast<unsigned char>(setting & 0xFF);
    try {
        FidInNIMBAPathFID file(NIMBAMFFID(), 0x1000);
        unsigned char byte = 0;
        unsigned short length = 1;
        api.ReadBinary(file, 0, &length, &byte);
        // The length is passed by pointer and tested again here, so the byte counts only if
        // exactly one was read. Other values, like a read that throws ckExcept, fall through to 4.
        if (length == 1 && (byte == 1 || byte == 3 || byte == 4))
            return byte;
    } catch (const ckExcept&) {
    }
    return 4;
}

void CheckPinType(const char* readerName, unsigned char* keyType, bool transactionHeld)
{
    // Declared before the API object and therefore destroyed after it, so the talker outlives the
    // object that uses it. The caller's byte is written only after every step has succeeded.
    PinTypeConnection connection;
    if (readerName == nullptr || keyType == nullptr ||
        ZETTalkCreateTalker(readerName, &connection.talker) != kTalkOK ||
        connection.talker == nullptr) {
        // Cleared so that the destructor does not destroy a talker whose creation failed.
        connection.talker = nullptr;
        throw ckeFunctionFailed();
    }
    NimbaCardAPI api(connection.talker);
    if (ZETTalkOpenReader(connection.talker, 2, 1) != kTalkOK)
        throw ckeFunctionFailed();
    connection.open = true;
    // A caller that already holds the transaction keeps it: none is begun here, and the flag stays
    // false so that none is ended.
    if (!transactionHeld) {
        if (ZETTalkBeginTransaction(connection.talker) != kTalkOK)
            throw ckeFunctionFailed();
        connection.inTransaction = true;
    }
    *keyType = ResolveVerificationType(api, api.GetUserKeyType());
}

void VerifyCardIsSupportedByATR(void* talker)
{
    unsigned char atr[36] = {};
    uint32_t length = sizeof atr;
    // The length goes in as the buffer's size and comes back as the ATR's; a larger one is refused
    // before it is used on the 36 bytes.
    if (ZETTalkGetATR(talker, atr, &length) != kTalkOK || length > sizeof atr)
        throw ckeTokenNotRecognized();
    // Throws for an unsupported ATR, so the reader is opened only for a card that passed this
    // test.
    CheckIfATRSupported(atr, length, nullptr, nullptr, false);
    if (ZETTalkOpenReader(talker, 3, 1) != kTalkOK)
        throw ckeTokenNotRecognized();
    std::unique_ptr<uint8_t[]> reply(new uint8_t[1000]);
    uint32_t replyLength = 1000;
    uint16_t sw = 0;
    TalkResult rc =
        NIMBACardSelectApplet(talker, kNimbaAID, sizeof kNimbaAID, reply.get(), &replyLength, &sw);
    // Closed before the result is judged, so acceptance and refusal both leave the reader closed.
    // The reply's content is not looked at: only the return code and status 9000 count.
    ZETTalkCloseReader(talker);
    if (rc != kTalkOK || sw != 0x9000)
        throw ckeTokenNotRecognized();
}

void FillBuiltInCard(SupportedCard& card)
{
    // Zeroed first, so the unused tails of the name, ATR and mask hold no leftover bytes.
    std::memset(&card, 0, sizeof card);
    // The sizeof of the text includes its terminating NUL.
    std::memcpy(card.name, kBuiltInCardName, sizeof kBuiltInCardName);
    std::memcpy(card.atr, kBuiltInATR, sizeof kBuiltInATR);
    card.atrLen = sizeof kBuiltInATR;
    std::memcpy(card.atrmask, kBuiltInATRMask, sizeof kBuiltInATRMask);
    card.atrmaskLen = sizeof kBuiltInATRMask;
}

CK_RV ListSupportedCards(SupportedCard* cards, unsigned long* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Saved because *count is both the caller's room on entry and the number of cards on return.
    const unsigned long capacity = *count;
    // The platform is asked how many cards it configures first (a count it leaves alone stays
    // 0: none), and only then, when there are some, for the records.
    unsigned long written = 0;
    try {
        char family[sizeof kCardFamily];
        std::memcpy(family, kCardFamily, sizeof family);
        unsigned long configured = 0;
        OSServices::GetSupportedCards(family, nullptr, &configured);
        // A call without an array is a size query, so the configured count is enough and no
        // records are fetched.
        if (configured != 0 && cards == nullptr) {
            written = configured;
        } else if (configured != 0) {
            written = capacity;
            OSServices::GetSupportedCards(family, cards, &written);
            if (written > capacity) // never past the room the caller gave
                written = capacity;
        }
    } catch (const ckExcept& e) {
        *count = written + 1;
        // The count has been stored by now, so it is set on failure too and includes the built-in
        // card.
        return e.code;
    } catch (...) {
        *count = written + 1;
        return CKR_GENERAL_ERROR;
    }
    *count = written + 1; // with the built-in card
    if (cards == nullptr)
        return CKR_OK;
    // The built-in card goes behind the configured ones. With three configured and room for four
    // it lands in cards[3]; with room for three, those three are filled, *count becomes 4 and the
    // result is CKR_BUFFER_TOO_SMALL.
    if (written < capacity) {
        FillBuiltInCard(cards[written]);
        return CKR_OK;
    }
    return CKR_BUFFER_TOO_SMALL;
}

} // namespace NimbaRecognition
