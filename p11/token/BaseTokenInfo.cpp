// CBaseToken: the token information (C_GetTokenInfo), the serial number, random numbers from the
// card and the administration requests of C_Control that answer from the card or the token's
// state. Each of them first asks for a card and runs its card access inside one frame.
#include <string.h>

#include <algorithm>
#include <cstring>

#include "services/EnvServices.h"
#include "token/BaseToken.h"
#include "token/BaseTokenFrame.h"
#include "token/ISession.h"
#include "token/ISlot.h"
#include "token/PinDialogBinding.h"
#include "token/PinDialogRecords.h"

namespace {

// The card's remaining tries as token flags: two left, one left, none left.
CK_FLAGS TriesFlags(unsigned int remaining, CK_FLAGS low, CK_FLAGS finalTry, CK_FLAGS locked)
{
    // At most one flag results, so the caller can OR it into the others: 1 gives finalTry alone,
    // and 3 or more gives 0, which adds nothing.
    switch (remaining) {
    case 2:
        return low;
    case 1:
        return finalTry;
    case 0:
        return locked;
    default:
        return 0;
    }
}

// BlankPadLabel takes its array by reference with this size, so a label field of another length
// does not compile.
constexpr size_t kLabelSize = 32;

// A label is blank-padded text: from its first zero byte on (a token information file that an
// interrupted C_InitToken left unwritten holds zero bytes) it is blanks.
void BlankPadLabel(unsigned char (&label)[kLabelSize])
{
    // Without a zero byte the search ends at label + 32 and nothing is filled. With "ABC" and a
    // zero at index 3, bytes 3 to 31 become blanks, even if text follows the zero.
    unsigned char* end = std::find(label, label + kLabelSize, 0);
    std::fill(end, label + kLabelSize, ' ');
}
// The room for the SO PIN that C_InitToken's dialog hands back.
constexpr long kInitPinSize = 64;

// The answer buffer of a control request that answers one byte.
void RequireOneByte(const unsigned char* data, const unsigned long* len)
{
    // The length is only checked here; neither this function nor its callers write the used size
    // back to *len.
    if (data == nullptr || len == nullptr || *len == 0)
        throw ckeArgumentsBad();
}

// The answer buffer of a PIN information request: the PIN kind and its remaining tries.
void RequireTwoBytes(const unsigned char* data, const unsigned long* len)
{
    if (data == nullptr || len == nullptr || *len < 2)
        throw ckeArgumentsBad();
}

} // namespace

// ---- C_GetTokenInfo ----

void CBaseToken::GetInfo(CK_TOKEN_INFO* info)
{
    if (info == nullptr)
        throw ckeArgumentsBad();
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    {
        // The session collection is locked before the token, the same order Initialize keeps; the
        // reverse could deadlock against a thread that holds the collection. Both locks end with
        // this block, before the card frame opens.
        CSharedLocker sessions(m_sessions);
        CLocker token(*this);
        *info = m_tokenInfo;
        // From here on fixed values replace the cached ones in the caller's copy, while
        // m_tokenInfo itself stays unchanged.
        info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->hardwareVersion.major = 1;
        info->hardwareVersion.minor = 0;
        info->firmwareVersion.major = 1;
        info->firmwareVersion.minor = 0;
        info->ulMaxSessionCount = 1000;
        info->ulMaxRwSessionCount = 1000;
        info->flags |= CKF_RNG | CKF_LOGIN_REQUIRED;
        CK_ULONG all = 0, readWrite = 0;
        // The variant without locking is used because the shared lock is already held. Every
        // element counts towards the total, but only one that is a session with ReadWrite() true
        // counts as read-write.
        ForEach_NoLock(m_sessions, [&](CHandleObject* element) {
            ++all;
            const ISession* session = dynamic_cast<const ISession*>(element);
            if (session != nullptr && session->ReadWrite())
                ++readWrite;
        });
        info->ulSessionCount = all;
        info->ulRwSessionCount = readWrite;
    }

    CTokenFrame frame(*this, CTokenFrame::READ);
    if (!CardSupportedByLibrary())
        throw ckeTokenNotRecognized();
    // A ckExcept that escapes this block is reported as ckeTokenNotRecognized, and the frame's
    // destructor then closes the frame. Opening and ending the frame lie outside the block, so
    // their failures reach the caller with their own codes.
    try {
        const CK_ULONG freeMemory = m_pCardAPI->GetFreeMemory();
        info->ulFreePublicMemory = freeMemory;
        info->ulFreePrivateMemory = freeMemory;
        if (m_pCardAPI->CardOSSupportsBiometric())
            info->firmwareVersion.major = 2;
        // The read goes into a local structure first, so a failed read leaves the label and flags
        // copied from the cache intact.
        try {
            CK_TOKEN_INFO onCard{};
            ReadTokenInfo(onCard);
            std::memcpy(info->label, onCard.label, sizeof info->label);
            // This assignment discards the flags gathered so far, so it has to come before the PIN
            // flags are ORed in below. The cache takes the card's flags without the two added
            // here.
            info->flags = onCard.flags | CKF_RNG | CKF_LOGIN_REQUIRED;
            m_tokenInfo.flags = onCard.flags;
        } catch (const ckExcept&) {
            // The cached label and flags answer.
        }
        // The test uses the cached flags, which the read above has just refreshed if it succeeded.
        // Unlike the try counters, a ckExcept from the expiry check is not swallowed and ends the
        // whole request.
        if ((m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) != 0) {
            m_userPinExpired = m_dataBase.UserPINHasExpired(m_userKeyType) ? 1 : 0;
            if (m_userPinExpired != 0) {
                m_tokenInfo.flags |= CKF_USER_PIN_TO_BE_CHANGED;
                info->flags |= CKF_USER_PIN_TO_BE_CHANGED;
            }
        }
        // Each try counter has its own handler: if one cannot be read, its flags are simply not
        // added and the other is still asked.
        try {
            info->flags |=
                TriesFlags(m_pCardAPI->GetPINRemainingAttempts(TOKEN_LOGIN_SO, true),
                           CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
        } catch (const ckExcept&) {
        }
        // A token without the initialised flag reports that its SO PIN is to be changed; this goes
        // into the answer and not into the cache.
        if ((info->flags & CKF_TOKEN_INITIALIZED) == 0)
            info->flags |= CKF_SO_PIN_TO_BE_CHANGED;
        try {
            info->flags |=
                TriesFlags(m_pCardAPI->GetPINRemainingAttempts(TOKEN_LOGIN_USER, false),
                           CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
        } catch (const ckExcept&) {
        }
    } catch (const ckExcept&) {
        throw ckeTokenNotRecognized();
    }
    // Padding comes last so that it covers the label from either source, cache or card.
    BlankPadLabel(info->label);
    frame.End();
}

std::string CBaseToken::GetSerialNumber(bool fromCard)
{
    // Without fromCard the card is not touched and the string is rebuilt from the cached serial
    // number field.
    if (fromCard) {
        m_serialNumber.clear();
        unsigned char serial[128] = {};
        unsigned int length = sizeof serial;
        const bool raw = GetSerialNumberFromCard(serial, &length);
        // The reported length is cut to the buffer size, so the copy below cannot read past
        // serial.
        length = std::min<unsigned int>(length, sizeof serial);
        // A raw serial number is turned into 16 hex digits from its first 8 bytes, high half
        // first: 0x4F becomes '4' and 'F'. The buffer starts zeroed, so bytes the card did not
        // deliver appear as "00".
        if (raw) {
            static const char kHex[] = "0123456789ABCDEF";
            for (int i = 0; i < 8; ++i) {
                m_tokenInfo.serialNumber[2 * i] = kHex[serial[i] >> 4];
                m_tokenInfo.serialNumber[2 * i + 1] = kHex[serial[i] & 0x0F];
            }
        } else {
            // A text shorter than the field leaves the remaining bytes as they were; BuildAll
            // zeroes m_tokenInfo before it calls this.
            std::memcpy(m_tokenInfo.serialNumber, serial,
                        std::min<size_t>(length, sizeof m_tokenInfo.serialNumber));
        }
    }
    // The string takes the full width of the field, including padding or zero bytes, because the
    // field has no terminator.
    m_serialNumber.assign(reinterpret_cast<const char*>(m_tokenInfo.serialNumber),
                          sizeof m_tokenInfo.serialNumber);
    return m_serialNumber;
}

bool CBaseToken::IsWriteProtected() const
{
    return (m_tokenInfo.flags & CKF_WRITE_PROTECTED) != 0;
}

bool CBaseToken::IsFromFactory()
{
    // The answer comes from a fresh read and not from m_tokenInfo. No frame is opened here, and a
    // failed read passes to the caller; PreInitialize calls this inside its own transaction.
    CK_TOKEN_INFO onCard{};
    ReadTokenInfo(onCard);
    return (onCard.flags & CKF_TOKEN_INITIALIZED) == 0;
}

// ---- random numbers ----

void CBaseToken::GenerateRandom(unsigned long len, unsigned char* out)
{
    // Zero length is checked first, so a request for no bytes succeeds even with a null buffer and
    // without card access.
    if (len == 0)
        return;
    if (out == nullptr)
        throw ckeArgumentsBad();
    // One frame for the whole request: no other GET CHALLENGE (and no other command of this
    // token) can come between a challenge and its answer elsewhere.
    CTokenFrame frame(*this, CTokenFrame::READ);
    // The request is split into pieces of at most 128 bytes: 300 bytes are fetched as 128, 128 and
    // 44. If a later piece fails, the earlier ones are already in the caller's buffer.
    for (unsigned long offset = 0; offset < len;) {
        const unsigned long chunk = std::min<unsigned long>(len - offset, 128);
        m_pCardAPI->GetRandom(chunk, out + offset);
        offset += chunk;
    }
    frame.End();
}

// ---- C_InitToken's dialog ----

void CBaseToken::InitializeDialog(unsigned char* pin, unsigned long len, unsigned char* label,
                                  unsigned char* pinOut, unsigned int* pinOutLen)
{
    (void)len;
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (pinOutLen == nullptr)
        throw ckeArgumentsBad();
    if (pin != nullptr) {
        *pinOutLen = 0; // the caller's SO PIN is used
        return;
    }
    if (pinOut == nullptr)
        throw ckeArgumentsBad();
    CVerifyDialogRecord dialog;
    zetVerifyData& record = dialog.Data();
    record.hCard = GetPCSCCardHandle();
    record.hContext = GetPCSCCardContext();
    record.isSO = true;
    record.label_size = 32;
    std::memcpy(record.reader_name, m_slot.SlotInfo().slotDescription,
                std::min(sizeof record.reader_name, sizeof m_slot.SlotInfo().slotDescription));
    record.pinType = KEY_TYPE_PIN;
    record.slotID = m_slot.Id();
    static const unsigned char kBlankLabel[kLabelSize] = {
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    // A label of 32 blanks counts as no label, as it does in BuildAll, so the dialog is given the
    // same kind of default label the token would get.
    if (label != nullptr && std::memcmp(label, kBlankLabel, kLabelSize) != 0)
        std::memcpy(record.label_data, label, kLabelSize);
    else
        DefaultTokenLabel(GetModelName(), m_tokenInfo.serialNumber, record.label_data);
    CPinDialogBinding dialogs;
    try {
        dialogs.RunLogin(record, false);
    } catch (const ckExcept&) {
        throw ckeFunctionFailed(); // a cancel too: C_InitToken did not get its PIN
    }
    // The size is signed, so a negative one must be refused before memcpy would take it as a huge
    // count. The upper limit means pinOut needs room for 64 bytes, which Initialize provides; the
    // incoming *pinOutLen is not consulted.
    if (record.pin_data_size < 0 || record.pin_data_size > kInitPinSize)
        throw ckeFunctionFailed();
    std::memcpy(pinOut, record.pin_data, record.pin_data_size);
    *pinOutLen = static_cast<unsigned int>(record.pin_data_size);
}

void CBaseToken::DefaultTokenLabel(const char* model, const unsigned char* serial,
                                   unsigned char* label)
{
    // The result is model, '#', serial number, then blanks, with the last byte kept blank. A
    // 3-character model leaves room for all 16 serial characters; one of 20 puts '#' at index 20
    // and leaves 31 - 21 = 10 of them; one of 31 or more leaves neither '#' nor serial.
    std::memset(label, ' ', kLabelSize);
    size_t at = 0;
    if (model != nullptr)
        for (; model[at] != '\0' && at < kLabelSize - 1; ++at)
            label[at] = static_cast<unsigned char>(model[at]);
    if (at < kLabelSize - 1)
        label[at++] = '#';
    std::memcpy(label + at, serial, std::min<size_t>(16, kLabelSize - 1 - at));
    label[kLabelSize - 1] = ' ';
}

// ---- C_Control: information and administration ----

void CBaseToken::GetSOPINInfo(unsigned char* data, unsigned long* len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireTwoBytes(data, len);
    CTokenFrame frame(*this, CTokenFrame::READ);
    // The kind is 2 for a challenge-response SO and 1 otherwise. It is set first because the next
    // call derives its last argument from it.
    data[0] = m_pCardAPI->IsSOPINChalResp() ? 2 : 1;
    m_pCardAPI->GetSOPINRemainingAttempts(data + 1, 1, data[0] == 2);
    frame.End();
}

void CBaseToken::GetDSPINInfo(unsigned char* data, unsigned long* len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireTwoBytes(data, len);
    CTokenFrame frame(*this, CTokenFrame::READ);
    data[0] = 1;
    m_pCardAPI->GetDSPINRemainingAttempts(data[1]);
    frame.End();
}

void CBaseToken::GetDSPUKInfo(unsigned char* data, unsigned long* len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireTwoBytes(data, len);
    CTokenFrame frame(*this, CTokenFrame::READ);
    data[0] = 1;
    m_pCardAPI->GetDSPUKRemainingAttempts(data[1]);
    frame.End();
}

void CBaseToken::SetTokenLabel(unsigned char* label, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // The length must match the label field exactly; a shorter label is refused and not padded, so
    // the caller supplies the blanks.
    if (len != sizeof m_tokenInfo.label)
        throw ckeDataLenRange();
    if (label == nullptr)
        throw ckeArgumentsBad();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    WriteTokenLabel(label, sizeof m_tokenInfo.label);
    frame.End();
}

void CBaseToken::SetTokenWriteProtected()
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    const CK_FLAGS before = m_tokenInfo.flags;
    // The flag is set before writing because WriteTokenInfo is given the cached structure itself.
    // Once the write has succeeded the flag stays set, even if closing the frame then fails.
    m_tokenInfo.flags |= CKF_WRITE_PROTECTED;
    try {
        WriteTokenInfo(m_tokenInfo);
    } catch (...) {
        m_tokenInfo.flags = before; // the card did not take it: the token is not protected
        throw;
    }
    frame.End();
}

void CBaseToken::GetVerificationType(unsigned char* data, unsigned long* len, bool cardOnly)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireOneByte(data, len);
    CTokenFrame frame(*this, CTokenFrame::READ);
    data[0] = GetCardVerificationType(cardOnly);
    frame.End();
}

void CBaseToken::CheckIfDSIsSupported(unsigned char* data, unsigned long* len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireOneByte(data, len);
    CTokenFrame frame(*this, CTokenFrame::READ);
    data[0] = m_dataBase.IsDSSupported() ? 1 : 0;
    frame.End();
}

void CBaseToken::GetDSSynchOption(unsigned char* data, unsigned long* len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireOneByte(data, len);
    // No frame is needed, as the option comes from OSServices and not from the card. One byte is
    // answered, so an option of 0x102 would give 2.
    data[0] = static_cast<unsigned char>(OSServices::GetDSSynchOption() & 0xFF);
}

void CBaseToken::RefreshCacheCounterFromCard()
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CTokenFrame frame(*this, CTokenFrame::READ);
    unsigned long counter = 0;
    // The counter read goes into a local that is dropped here; the caller learns only whether the
    // read failed.
    ReadCacheCounter(counter, true);
    frame.End();
}

void CBaseToken::StartUsingMemoryCacheCounter()
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CTokenFrame frame(*this, CTokenFrame::READ);
    // The choice is stored in the member even when no counter object exists yet, and passed on to
    // the object if there is one. EndUsingMemoryCacheCounter undoes both.
    m_useMemoryCacheCounter = 1;
    if (m_pCacheCounter != nullptr)
        m_pCacheCounter->SetUseMemoryCacheCounter(true);
    frame.End();
}

void CBaseToken::EndUsingMemoryCacheCounter()
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CTokenFrame frame(*this, CTokenFrame::READ);
    m_useMemoryCacheCounter = 0;
    if (m_pCacheCounter != nullptr)
        m_pCacheCounter->SetUseMemoryCacheCounter(false);
    frame.End();
}

void CBaseToken::TokenInitialized(unsigned char* data, unsigned long* len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    RequireOneByte(data, len);
    CTokenFrame frame(*this, CTokenFrame::READ);
    // This calls the overload without arguments and turns its result into the byte 1 or 0.
    data[0] = TokenInitialized() ? 1 : 0;
    frame.End();
}

// A challenge fetched in one call and answered in another would have to leave the token lock
// and the card transaction open between them, and nothing asks for either: both stay refused.
void CBaseToken::GetChallengeForUnblockPIN(unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::ExtAuth(unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

// ---- small services of the other token operations ----

void CBaseToken::ResetAdminFiles()
{
    // Slots of the array may be null and are skipped.
    for (CAdminFile* admin : m_pAdminFiles)
        if (admin != nullptr)
            admin->Reset();
}

void CBaseToken::IncrementCacheCounter(unsigned long& counter)
{
    // The counter is changed in the caller's variable and nothing is written to the card here;
    // PreInitialize uses it to advance the value it has backed up for the rebuild.
    CCacheCounter::IncrementCacheCounter(counter);
}
