// NimbaToken: recognition of the card in the reader and the reader connection.
#include <cstring>

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBARecognition.h"
#include "NIMBAToken/NIMBAToken.h"
#include "card/ZETTalk.h"
#include "crypto/CryptoRSA.h"
#include "token/ISlot.h"

namespace {

// Protocol mask of the reader connection: T=0 and T=1.
constexpr uint8_t kProtocols = 3;
// The largest command the talker sends; longer data goes in chained commands.
constexpr uint32_t kMaxRequest = 600;
// The largest joined answer (with all its GET RESPONSE parts): a card decryption answers as many
// bytes as it was given, and the plaintext of an unwrapped 2048-bit key alone is over 1,200
// bytes, so 600 would refuse every key unwrapped with a token key and any token-key cipher over
// 594 bytes.
constexpr uint32_t kMaxReply = 4096;
constexpr unsigned short kWrongOffset = 0x6B00;
constexpr unsigned short kDataNotFound = 0x6A88;

void CopyPadded(unsigned char* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::strlen(text) < size ? std::strlen(text) : size);
}

} // namespace

void NimbaToken::VerifyCardIsSupportedByCredentialProvide()
{
    unsigned char atr[kATRBufferSize] = {};
    uint32_t length = sizeof atr;
    if (ZETTalkGetATR(m_talker, atr, &length) != 0)
        throw ckeTokenNotRecognized();
    if (!NimbaRecognition::IsCredentialProviderATR(atr, length))
        throw ckeTokenNotRecognized();
}

void NimbaToken::VerifyCardIsSupportedByATR(bool transactionHeld)
{
    unsigned char atr[kATRBufferSize] = {};
    uint32_t length = sizeof atr;
    if (ZETTalkGetATR(m_talker, atr, &length) != 0)
        throw ckeTokenNotRecognized();
    NimbaRecognition::CheckIfATRSupported(atr, length, nullptr, nullptr, transactionHeld);
}

void NimbaToken::CheckValidity(bool useMemoryCacheCounter, bool ownsReaderLock)
{
    m_recognitionCutShort = false;
    try {
        if (!Slot().TokenPresent()) {
            m_tokenState = TOKEN_STATE_NONE;
            return;
        }
        bool credentialProvider = true;
        try {
            VerifyCardIsSupportedByCredentialProvide();
        } catch (const ckExcept&) {
            credentialProvider = false;
        }
        if (credentialProvider) {
            SetCardType(kCardTypeCredentialProvider);
            return;
        }
        VerifyCardIsSupportedByATR(false);
        SetCardType(kCardTypeListed);
    } catch (...) {
        if (CardType() != kCardTypeCredentialProvider)
            CloseConnection();
        m_tokenState = TOKEN_STATE_NONE;
        return;
    }

    // From here on the card is of this library's kind: a failure to reach or read it (the
    // reader busy or still settling, another process resetting the card) leaves the token
    // unrecognised for now, and marks it for another try.
    try {
        OpenConnection(1);
    } catch (...) {
        CloseConnection();
        m_tokenState = TOKEN_STATE_NONE;
        m_recognitionCutShort = true;
        return;
    }
    try {
        BeginTransaction(nullptr, false, true);
    } catch (...) {
        m_tokenState = TOKEN_STATE_NONE;
        m_recognitionCutShort = true;
        return;
    }
    try {
        RecogniseInsideTransaction(useMemoryCacheCounter, ownsReaderLock);
    } catch (...) {
        m_recognitionCutShort = true;
        // The token stays not valid; what the token information shows of it is filled in.
        try {
            GetSerialNumber(true);
        } catch (...) {
        }
        m_tokenInfo.ulMaxPinLen = 16;
        m_tokenInfo.ulMinPinLen = 4;
        CopyPadded(m_tokenInfo.model, sizeof m_tokenInfo.model, "NIMBA Card");
        CopyPadded(m_tokenInfo.manufacturerID, sizeof m_tokenInfo.manufacturerID,
                   "Korvel Smartcard Solutions");
        try {
            EndTransaction(nullptr, false);
        } catch (...) {
        }
        m_tokenState = TOKEN_STATE_NONE;
        return;
    }
    try {
        EndTransaction(nullptr, false);
    } catch (...) {
        m_tokenState = TOKEN_STATE_NONE;
        m_recognitionCutShort = true;
    }
}

void NimbaToken::RecogniseInsideTransaction(bool useMemoryCacheCounter, bool ownsReaderLock)
{
    m_cardSupportedByLibrary = 1;
    m_useMemoryCacheCounter = useMemoryCacheCounter ? 1 : 0;
    ResetSignaturePINDialogOpenedOption();
    if (ownsReaderLock)
        m_pNimbaAPI->InvalidateAllTickets();
    m_fipsMode = IsInFIPSMode(false) ? 1 : 0;
    unsigned int capabilitiesLength = sizeof m_osCapabilities;
    GetExOSCapabilities(m_osCapabilities, &capabilitiesLength);
    m_userKeyType = m_dataBase.GetUserKeyType();
    delete m_pHostRSA;
    m_pHostRSA = nullptr;
    m_pHostRSA = new CryptoServices::CCryptoRSA();
    m_pHostRSA->GenKey(1024);
    m_pNimbaAPI->SetNimbaData(m_userKeyType, m_osCapabilities);
    ReadTokenInfo(m_tokenInfo);
    if ((m_tokenInfo.flags & CKF_TOKEN_INITIALIZED) == 0) {
        m_tokenState = TOKEN_STATE_NONE;
        return;
    }
    m_tokenState = TOKEN_STATE_VALID;
    try {
        GetSerialNumber(false);
        RecoverPublicObjectUpdating();
    } catch (...) {
        m_tokenState = TOKEN_STATE_NONE;
        throw;
    }
}

bool NimbaToken::LastCardErrorWasFileNotFound() const
{
    return m_pNimbaAPI != nullptr && m_pNimbaAPI->LastAnswerWasNotFound();
}

bool NimbaToken::LastCardErrorWasPastTheEnd() const
{
    return m_pNimbaAPI != nullptr && m_pNimbaAPI->LastTalkResult() == 0 &&
           m_pNimbaAPI->LastStatusWord() == kWrongOffset;
}

bool NimbaToken::LastCardErrorWasNoSuchData() const
{
    return m_pNimbaAPI != nullptr && m_pNimbaAPI->LastTalkResult() == 0 &&
           m_pNimbaAPI->LastStatusWord() == kDataNotFound;
}

void NimbaToken::OpenConnection(unsigned char mode)
{
    if (m_connected)
        return;
    if (ZETTalkOpenReader(m_talker, kProtocols, mode) != 0)
        throw ckeFunctionFailed();
    ZETTalkSetMaxTransmitLength(m_talker, kMaxRequest, kMaxReply);
    m_connected = 1;
}

void NimbaToken::CloseConnection()
{
    if (!m_connected)
        return;
    m_connected = 0;
    ZETTalkCloseReader(m_talker);
}

void NimbaToken::SetReaderAsDisconnected()
{
    ZETTalkSetReaderAsDisconnected(m_talker);
}

void* NimbaToken::GetPCSCCardHandle()
{
    uint64_t card = 0;
    if (ZETTalkGetPCSCCardHandle(m_talker, &card) != 0)
        throw ckeFunctionFailed();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(card));
}

void* NimbaToken::GetPCSCCardContext()
{
    uint64_t context = 0;
    if (ZETTalkGetPCSCCardContext(m_talker, &context) != 0)
        throw ckeFunctionFailed();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(context));
}
