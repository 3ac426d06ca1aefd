// C_InitToken on the token: the frame (Initialize), the checks before anything is changed
// (PreInitialize), the erasing of the token's files and key objects (WipeCardContents) and the
// rebuilding of the card-independent part (BuildAll). The card token supplies the card-specific
// steps (CreatePINs, CreateLE, CreateZETPKCS, the transport keys, WriteTokenInfo).
//
// The security officer is proved before anything is raised or wiped: whenever the SO key object
// exists its verification (or, for a challenge-response SO, the answer to a challenge) must
// succeed, else C_InitToken ends with the card's refusal and the card as it was.
#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto/CryptoRSA.h"
#include "services/OSServices.h"
#include "services/WipedBytes.h"
#include "token/BaseToken.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"

namespace {

constexpr unsigned long kDialogPinSize = 64;
constexpr unsigned short kTokenInfoFileSize = 161;
constexpr unsigned short kCardTypeOffset = 160;
constexpr unsigned char kVerificationTypeOnInit = 4;
constexpr unsigned short kHistoryRecordSize = 20;
constexpr unsigned int kHostRSABits = 1024;
constexpr unsigned long kSettleMilliseconds = 1000;

// Fills a fixed-size PKCS#11 text field: the text, then blanks.
void BlankPadded(unsigned char* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

bool AllBlanks(const unsigned char* label)
{
    return std::all_of(label, label + 32, [](unsigned char c) { return c == ' '; });
}

} // namespace

// ---- the frame ----

void CBaseToken::Initialize(unsigned char* soPin, unsigned long soPinLen, unsigned char* label,
                            unsigned char* /*unused1*/, unsigned int* /*unused2*/)
{
    OSServices::WipedBytes dialogPin(kDialogPinSize, 0);
    unsigned int dialogLength = kDialogPinSize;
    InitializeDialog(soPin, soPinLen, label, dialogPin.data(), &dialogLength);
    unsigned char* pin = soPin;
    unsigned long length = soPinLen;
    if (pin == nullptr) {
        pin = dialogPin.data();
        length = std::min<unsigned long>(dialogLength, kDialogPinSize);
    }

    // The objects in memory go before the card transaction takes the token lock: the lock order
    // is the collections before the token lock (as a logout takes them). Not while a session
    // could still use them.
    if (m_sessions.Size() != 0)
        throw ckeSessionExists();
    try {
        m_objects.DeleteAndClear();
    } catch (...) {
        // Best effort, as the preparation below.
    }
    BeginTransaction(nullptr, true, true);
    OSServices::WipedBytes keyBuffer(24, 0);
    try {
        bool fromFactory = true, soIsKey = false;
        unsigned long cacheCounter = 0;
        PreInitialize(pin, length, keyBuffer.data(), fromFactory, soIsKey, cacheCounter);

        // Every process drops its token of this reader and builds a new one.
        if (ISharedMemory* readerBlock = m_slot.SharedMemory()) {
            CLocker hold(*readerBlock);
            const unsigned char version =
                static_cast<unsigned char>(readerBlock->GetInitTokenVersion() + 1);
            readerBlock->SetInitTokenVersion(version);
            m_slot.SetInitTokenVersion(version);
            readerBlock->SetBioTicketLen(0);
            readerBlock->SetUserPinTicketLen(0);
        }
        m_dataBase.BackupToMemory();
        WipeCardContents();
        BuildAll(pin, length, label, fromFactory, soIsKey, cacheCounter);
    } catch (...) {
        try {
            InvalidateTransportationKey();
        } catch (...) {
        }
        try {
            EndTransaction(nullptr, true);
        } catch (...) {
        }
        throw;
    }
    EndTransaction(nullptr, true);
}

// ---- the checks before the wipe ----

void CBaseToken::PreInitialize(unsigned char*& pin, unsigned long& len, unsigned char* work24,
                               bool& fromFactory, bool& soIsKey, unsigned long& cacheCounter)
{
    if (m_sessions.Size() != 0)
        throw ckeSessionExists();

    try {
        ResetAdminFiles();
        fromFactory = IsFromFactory();
        m_tokenState = TOKEN_STATE_NONE;
    } catch (...) {
        // The preparation is best effort; the SO check below still runs.
    }

    bool soChallengeResponse = false;
    try {
        soChallengeResponse = m_pCardAPI->IsSOPINChalResp();
    } catch (...) {
        soChallengeResponse = false;
    }
    try {
        unsigned int recordLength = 0;
        const unsigned char* policy =
            m_dataBase.GetCharBuffer(CDataBase::TAG_PIN_POLICY, recordLength);
        if (policy != nullptr && recordLength > 5)
            soIsKey = policy[5] != 0;
    } catch (...) {
        // soIsKey stays as the caller set it
    }

    // A key-type SO credential of 8 or 16 bytes is widened to the 24-byte triple-DES key: K
    // becomes K K K, K1 K2 becomes K1 K2 K1. Only the caller's len bytes are read.
    if (soIsKey && pin != nullptr && work24 != nullptr && (len == 8 || len == 16)) {
        std::memcpy(work24, pin, len);
        std::memcpy(work24 + len, pin, 8);
        if (len == 8)
            std::memcpy(work24 + 16, pin, 8);
        pin = work24;
        len = 24;
    }

    // The SO proves itself before anything on the card or in the reader block changes; its
    // refusal (wrong, blocked) ends C_InitToken.
    IFID* soKey = GetFileIdObject(FID_SO_PIN, false);
    bool soKeyExists = false;
    if (soKey != nullptr) {
        try {
            soKeyExists = m_pCardAPI->PinExists(*soKey);
        } catch (...) {
            soKeyExists = false;
        }
    }
    // An initialised token always proves its SO; a factory card wherever it has an SO key.
    if (soKeyExists || (!fromFactory && soKey != nullptr)) {
        if (pin == nullptr)
            throw ckePinIncorrect();
        IBaseCardAPI::CSecureMessaging sm(*m_pCardAPI);
        if (soChallengeResponse) {
            m_pCardAPI->SelectEF(*soKey, nullptr);
            unsigned char challenge[8] = {};
            m_pCardAPI->GetRandom(sizeof challenge, challenge);
            unsigned char response[8] = {};
            CTokenCredentials::SOChallengeResponse(pin, len, challenge, response);
            try {
                m_pCardAPI->ExternalAuthenticate(response, sizeof response, nullptr);
            } catch (...) {
                explicit_bzero(response, sizeof response);
                throw;
            }
            explicit_bzero(response, sizeof response);
        } else {
            m_pCardAPI->VerifyPIN(*soKey, pin, len);
        }
    } else if (fromFactory) {
        VerifyDeafaultAdminPin();
    }

    try {
        VerifyTransportationKey();
        cacheCounter = BackupCacheCounter();
        IncrementCacheCounter(cacheCounter);
    } catch (...) {
        // A card without a counter yet: the new token starts from what was read.
    }
    try {
        WritePINsComplexity2();
    } catch (...) {
    }
}

// ---- the wipe ----

void CBaseToken::WipeCardContents()
{
    if (m_pTokenSharedMemory != nullptr) {
        CLocker hold(*m_pTokenSharedMemory);
        m_pTokenSharedMemory->GetTokenSharedMemeory()->Reset();
    }
    struct Step {
        EFileIdObjects id;
        bool reportWriteProtection;
    };
    static const Step kOrder[] = {
        {FID_PKCS11_DF, false},
        {FID_PUBLIC_DF, true},
        {FID_PRIVATE_DF, true},
        {FID_MINIDRIVER_DF, true},
        {FID_SSCD_DF, true},
        {FID_KEY_30, false},
        {FID_KEY_35, false},
        {FID_KEY_32, false},
        {FID_VERIFICATION_TYPE, false},
        {FID_USER_PIN, false},
        {FID_COMPOSITE_USER_KEY, false},
        {FID_KEY_25, false},
        {FID_KEY_24, false},
        {FID_TRANSPORT2_KEY, false},
    };
    for (const Step& step : kOrder)
        SafeDelete(GetFileIdObject(step.id, false), step.reportWriteProtection);
    bool keepSOKey = false;
    try {
        keepSOKey = ShouldRetainBioFingerprint();
    } catch (...) {
        keepSOKey = false;
    }
    if (!keepSOKey)
        SafeDelete(GetFileIdObject(FID_SO_PIN, false), false);
    m_dsSupportedKnown = 0;
}

// ---- the rebuild ----

void CBaseToken::BuildAll(unsigned char* pin, unsigned long len, unsigned char* label,
                          bool fromFactory, bool soIsKey, unsigned long cacheCounter)
{
    m_userKeyType = m_dataBase.GetUserKeyType();
    m_pCardAPI->GenerateSMKey();
    CreatePINs(pin, len, soIsKey, fromFactory);
    CreateLE();

    std::memset(&m_tokenInfo, 0, sizeof m_tokenInfo);
    GetSerialNumber(true);
    CreateZETPKCS(cacheCounter);

    unsigned char freshness = 0;
    ReadPinFreshness(freshness);
    freshness = freshness == 0xFF ? 0 : static_cast<unsigned char>(freshness + 1);
    WritePinFreshness(freshness);
    m_userPinFreshness = freshness;

    {
        std::unique_ptr<IEFAccessCondition> ac(
            CreateEFAccessCondition(IEFAccessCondition::EF_FIRST_FREE_SO_OR_USER));
        m_pCardAPI->CreateBinary(*GetFileIdObject(FID_TOKEN_INFO, true), kTokenInfoFileSize, *ac);
    }
    m_tokenInfo.ulMaxPinLen = 16;
    m_tokenInfo.ulMinPinLen = 4;
    {
        std::memset(m_tokenInfo.model, 0, sizeof m_tokenInfo.model);
        const char* model = GetModelName();
        std::memcpy(m_tokenInfo.model, model,
                    std::min(sizeof m_tokenInfo.model, std::strlen(model)));
    }
    BlankPadded(m_tokenInfo.manufacturerID, sizeof m_tokenInfo.manufacturerID,
                "Korvel Smartcard Solutions");
    if (label == nullptr || AllBlanks(label))
        DefaultTokenLabel(GetModelName(), m_tokenInfo.serialNumber, m_tokenInfo.label);
    else
        std::memcpy(m_tokenInfo.label, label, sizeof m_tokenInfo.label);
    m_tokenInfo.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    m_tokenInfo.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    m_tokenInfo.hardwareVersion = {1, 0};
    m_tokenInfo.firmwareVersion = {1, 0};
    m_tokenInfo.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    m_tokenInfo.ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    m_tokenInfo.flags =
        CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_TO_BE_CHANGED | CKF_TOKEN_INITIALIZED;
    if (pin == nullptr || m_userKeyType != KEY_TYPE_PIN)
        m_tokenInfo.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;

    {
        CK_TOKEN_INFO copy = m_tokenInfo;
        WriteTokenInfo(copy);
        unsigned char cardType = m_dataBase.GetCardType(false);
        m_pCardAPI->UpdateBinary(*GetFileIdObject(FID_TOKEN_INFO, false), kCardTypeOffset, 1,
                                 &cardType, false);
    }
    {
        std::unique_ptr<IEFAccessCondition> ac(
            CreateEFAccessCondition(IEFAccessCondition::EF_ALWAYS));
        m_pCardAPI->CreateBinary(*GetFileIdObject(FID_VERIFICATION_TYPE, true), 1, *ac);
        unsigned char type = kVerificationTypeOnInit;
        m_pCardAPI->UpdateBinary(*GetFileIdObject(FID_VERIFICATION_TYPE, false), 0, 1, &type,
                                 false);
    }
    {
        std::unique_ptr<IEFAccessCondition> ac(
            CreateEFAccessCondition(IEFAccessCondition::EF_FIRST_FREE_SO_OR_USER));
        m_dataBase.RestoreFromMemory(*GetFileIdObject(FID_DATABASE_EEEE, true),
                                     *GetFileIdObject(FID_DATABASE_EEEF, true),
                                     *GetFileIdObject(FID_DATABASE_EEED, true), *ac);
    }
    {
        // Settings without user PIN rules keep no history.
        unsigned char records = 0;
        try {
            unsigned int rulesLength = 0;
            const unsigned char* rules =
                m_dataBase.GetCharBuffer(CDataBase::TAG_USER_PIN_RULES, rulesLength);
            records = (rules != nullptr && rulesLength > 9) ? rules[9] : 0;
        } catch (const ckeDataInvalid&) {
            records = 0;
        }
        if (records != 0) {
            std::unique_ptr<IEFAccessCondition> ac(
                CreateEFAccessCondition(IEFAccessCondition::EF_SO_OR_USER));
            m_pCardAPI->CreateCyclicRecord(
                *GetFileIdObject(FID_USER_PIN_HISTORY, true),
                static_cast<unsigned short>(records * kHistoryRecordSize), kHistoryRecordSize, *ac);
        }
    }
    if (m_pHostRSA == nullptr) {
        std::unique_ptr<CryptoServices::CCryptoRSA> rsa(new CryptoServices::CCryptoRSA());
        rsa->GenKey(kHostRSABits);
        m_pHostRSA = rsa.release();
    }
    m_dsSupportedKnown = 0;
    m_diversificationDataKnown = 0;
    m_tokenState = TOKEN_STATE_VALID;

    m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_SO);
    VerifyTransportation2Key();
    InvalidateTransportationKey();
    OSServices::sleep(kSettleMilliseconds);
}
