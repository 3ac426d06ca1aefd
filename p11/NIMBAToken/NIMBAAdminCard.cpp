// The administrator-card exchange on a bare reader connection: the card operations that
// C_Control2 runs one by one, without a token object of a slot.
#include "NIMBAToken/NIMBAAdminCard.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBATokenInfo.h"
#include "card/ZETTalk.h"
#include "services/FSSharedMemory.h"
#include "services/Lockable.h"
#include "services/WipedBytes.h"
#include "services/ckExcept.h"
#include "token/DataBase.h"
#include "token/FSTokenSharedMemory.h"

namespace AdminCard {

CArguments ParseArguments(const unsigned char* record, std::size_t length)
{
    if (record == nullptr)
        throw ckeArgumentsBad();
    CArguments found;
    std::size_t at = 0;
    while (at < length) {
        const unsigned char tag = record[at++];
        if (at >= length)
            throw ckeArgumentsBad();
        std::size_t valueLength = record[at++];
        if (valueLength == 0x81) {
            if (length - at < 1)
                throw ckeArgumentsBad();
            valueLength = record[at++];
        } else if (valueLength == 0x82) {
            if (length - at < 2)
                throw ckeArgumentsBad();
            valueLength = static_cast<std::size_t>(record[at]) << 8 | record[at + 1];
            at += 2;
        }
        if (length - at < valueLength)
            throw ckeArgumentsBad();
        CElement element{record + at, valueLength, true};
        if (tag == 0x80)
            found.response = element;
        else if (tag == 0x82)
            found.secret = element;
        at += valueLength;
    }
    if (!found.response.present || !found.secret.present)
        throw ckeArgumentsBad();
    return found;
}

std::size_t ExpandSOKey(const unsigned char* key, std::size_t length, unsigned char* out)
{
    if (length == 8) {
        for (int i = 0; i < 3; ++i)
            std::memcpy(out + 8 * i, key, 8);
        return 24;
    }
    if (length == 16) {
        std::memcpy(out, key, 16);
        std::memcpy(out + 16, key, 8);
        return 24;
    }
    std::memcpy(out, key, length);
    return length;
}

} // namespace AdminCard

namespace {

// The frame of every Control2 operation: a C-style answer from the exception in flight.
template <class Body>
CK_RV Run(Body&& body) noexcept
{
    try {
        body();
        return CKR_OK;
    } catch (const ckeOK&) {
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        return e.code;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

constexpr unsigned char kSOKey = 0x10;
constexpr unsigned char kUserPin = 0x20;
constexpr unsigned short kCardcfFile = 0x4001;
constexpr unsigned short kFreshnessOffset = 3;

// A card API bound to the talker for one operation. The user key type of the token database is
// the PIN; the card OS reports no capability bytes on this road.
class CAdminCardAPI {
public:
    explicit CAdminCardAPI(void* talker) : m_api(talker)
    {
        unsigned char capabilities[4] = {0, 0, 0, 0};
        m_api.SetNimbaData(1, capabilities);
    }
    NimbaCardAPI& operator*() { return m_api; }
    NimbaCardAPI* operator->() { return &m_api; }

private:
    NimbaCardAPI m_api;
};

void ClearSO(NimbaCardAPI& api)
{
    KOInNIMBAPathFID so(NIMBAMFFID(), kSOKey);
    api.InvalidatePINByFID(so);
}

// Runs the steps that follow a granted external authentication; the SO's rights are cleared at
// the end and also when a step fails (the clearing's own failure then does not hide the first).
template <class Steps>
void WithSORights(NimbaCardAPI& api, const AdminCard::CElement& response, Steps&& steps)
{
    api.ExternalAuthenticate(const_cast<unsigned char*>(response.value), response.length, nullptr);
    try {
        steps();
    } catch (...) {
        try {
            ClearSO(api);
        } catch (...) {
        }
        throw;
    }
    ClearSO(api);
}

// The PIN freshness byte (offset 3 of the minidriver's "cardcf"), read and written on the card
// directly. A read that returns no byte leaves the value as it was.
void ReadPinFreshness(NimbaCardAPI& api, unsigned char& freshness)
{
    FidInNIMBAPathFID cardcf(MDFID(), kCardcfFile);
    unsigned char byte = 0;
    unsigned short got = 1;
    api.ReadBinary(cardcf, kFreshnessOffset, &got, &byte);
    if (got == 1)
        freshness = byte;
}

void WritePinFreshness(NimbaCardAPI& api, unsigned char freshness)
{
    FidInNIMBAPathFID cardcf(MDFID(), kCardcfFile);
    api.UpdateBinary(cardcf, kFreshnessOffset, 1, &freshness, false);
}

// Other processes' tokens see the PIN changed through the freshness byte.
void AdvancePinFreshness(NimbaCardAPI& api)
{
    (void)api.GetUserKeyType();
    unsigned char freshness = 0;
    ReadPinFreshness(api, freshness);
    WritePinFreshness(api, AdminCard::NextFreshness(freshness));
}

// The token information file: the user PIN is set and need not be changed. The file is
// rewritten whole and, given a reader, copied into that reader's per-token shared block so that
// other processes' tokens read the new flags.
void MarkUserPinInitialised(NimbaCardAPI& api, const char* readerName)
{
    FidInNIMBAPathFID file(P11FID(), NimbaTokenInfo::kFileId);
    std::vector<unsigned char> image(1000);
    unsigned short got = static_cast<unsigned short>(image.size());
    api.ReadBinary(file, 0, &got, image.data());
    CK_TOKEN_INFO info{};
    unsigned char trailing = 0;
    NimbaTokenInfo::Unpack(image.data(), got, info, trailing);
    info.flags |= CKF_USER_PIN_INITIALIZED;
    info.flags &= ~static_cast<CK_FLAGS>(CKF_USER_PIN_TO_BE_CHANGED);
    unsigned char packed[NimbaTokenInfo::kFileSize];
    NimbaTokenInfo::Pack(info, trailing, packed);
    api.UpdateBinary(file, 0, sizeof packed, packed, false);
    if (readerName == nullptr)
        return;
    std::vector<char> name(readerName, readerName + std::strlen(readerName) + 1);
    CFSSharedMemory shared(name.data());
    CLocker hold(shared);
    SSCDFID sscd;
    const bool dsDeactivated = api.IsDeactivated(sscd);
    shared.GetTokenSharedMemeory()->FillTokenInfo(packed, sizeof packed, dsDeactivated);
}

// A card without the user PIN object gets it anew, with the given PIN (cut to the rules'
// longest), the tries, unblock count and rules of the token's settings and the user PIN's access
// condition, and the PIN's start date in the settings: what a new card gets, with the caller's
// PIN instead of a random one. The settings are read through the reader's per-token block.
// This connection's user key type is the PIN, so only the PIN object is made.
void CreateUserPinAnew(NimbaCardAPI& api, const char* readerName, unsigned char* pin,
                       std::size_t length)
{
    if (readerName == nullptr)
        throw ckeUserPinNotInitialized();
    std::vector<char> name(readerName, readerName + std::strlen(readerName) + 1);
    CFSSharedMemory shared(name.data());
    CDataBase db;
    db.Init(api, &shared, new FidInNIMBAPathFID(P11FID(), 0xEEED),
            new FidInNIMBAPathFID(P11FID(), 0xEEEE), new FidInNIMBAPathFID(P11FID(), 0xEEEF));
    unsigned int attempts = 0x0A000000;
    try {
        attempts = db.GetPINsMaxAttemptsInfo();
    } catch (const ckExcept&) {
        attempts = 0x0A000000;
    }
    const unsigned char tries = static_cast<unsigned char>((attempts >> 24) & 0x0F);
    const unsigned char unblocks = static_cast<unsigned char>((attempts >> 16) & 0xFF);
    CDataBase::CPinsRestrictions rules;
    db.GetUserPINRestrictions(rules);
    const std::size_t kept = std::min<std::size_t>(length, rules.maxLength);
    // The card has no PIN object whose rules could be read: the settings' rules, in the form the
    // card reports them (restriction bytes 0-5 and 7-9), judge the PIN.
    _SelectEFResponseStruct fci;
    std::memset(&fci, 0, sizeof fci);
    const unsigned char* r = rules.Bytes();
    std::memcpy(fci.proprietaryTail, r, 6);
    std::memcpy(fci.proprietaryTail + 6, r + 7, 3);
    api.CheckPINRestrictions(fci, pin, kept);
    KOInNIMBAPathFID user(NIMBAMFFID(), kUserPin);
    {
        IBaseCardAPI::CSecureMessaging sm(api);
        api.CreatePIN(user, tries, pin, kept, nullptr, nullptr, 0, nullptr, 0, unblocks,
                      rules.Bytes(), 10);
        NimbaIEFAccessCondition ac(IIEFAccessCondition::IEF_USER_PIN, api.GetUserKeyType(),
                                   attempts, IBaseCardAPI::SM_NONE);
        api.SetFileAC(user, ac);
    }
    db.SetUserPINStartDate();
}

CK_ULONG LengthOf(const CK_ULONG* length)
{
    if (length == nullptr)
        throw ckeArgumentsBad();
    return *length;
}

} // namespace

ZET_EXPORT CK_RV Control2CreateTalker(void** out, const char* readerName, unsigned int length)
{
    return Run([&] {
        if (out == nullptr || readerName == nullptr)
            throw ckeArgumentsBad();
        *out = nullptr;
        if (ZETTalkCreateTalker(readerName, out) != 0 || *out == nullptr) {
            *out = nullptr;
            throw ckeGeneralError();
        }
        if (ZETTalkOpenReader(*out, 3, 1) != 0)
            throw ckeFunctionFailed();
        ZETTalkSetMaxTransmitLength(*out, length, length);
    });
}

ZET_EXPORT CK_RV Control2Reopen(void* talker)
{
    (void)ZETTalkReopenReader(talker, 3, 1);
    return CKR_OK;
}

ZET_EXPORT CK_RV Control2BeginTransaction(void* talker)
{
    return ZETTalkBeginTransaction(talker) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

ZET_EXPORT CK_RV Control2EndTransaction(void* talker)
{
    return ZETTalkEndTransaction(talker) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

// A reader that cannot be closed (it was never opened, or the card went) still loses its
// talker: the failure is reported, the talker is not leaked.
ZET_EXPORT CK_RV Control2DestroyTalker(void* talker)
{
    const bool closed = ZETTalkCloseReader(talker) == 0;
    const bool destroyed = ZETTalkDestroyTalker(talker) == 0;
    return closed && destroyed ? CKR_OK : CKR_GENERAL_ERROR;
}

ZET_EXPORT CK_RV Control2GetChallenge(void* talker, unsigned char* buffer, CK_ULONG* length)
{
    return Run([&] {
        const CK_ULONG n = LengthOf(length);
        if (buffer == nullptr || n == 0)
            throw ckeArgumentsBad();
        CAdminCardAPI api(talker);
        api->SelectMF();
        KOFID so(kSOKey);
        api->SelectEF(so, nullptr);
        api->GetRandom(n, buffer);
    });
}

ZET_EXPORT CK_RV Control2ExtAuth(void* talker, unsigned char* response, CK_ULONG* length)
{
    return Run([&] {
        const CK_ULONG n = LengthOf(length);
        CAdminCardAPI api(talker);
        api->ExternalAuthenticate(response, n, nullptr);
    });
}

ZET_EXPORT CK_RV Control2ClearExtAuth(void* talker, unsigned char*, CK_ULONG*)
{
    return Run([&] {
        CAdminCardAPI api(talker);
        ClearSO(*api);
    });
}

ZET_EXPORT CK_RV Control2ExtAuthAndUnblockUserPIN(void* talker, unsigned char* record,
                                                  CK_ULONG* length)
{
    return Run([&] {
        const AdminCard::CArguments args = AdminCard::ParseArguments(record, LengthOf(length));
        CAdminCardAPI api(talker);
        unsigned char* pin = const_cast<unsigned char*>(args.secret.value);
        WithSORights(*api, args.response, [&] {
            api->CheckUserPINRestrictions(pin, args.secret.length);
            api->SelectMF();
            KOInNIMBAPathFID user(NIMBAMFFID(), kUserPin);
            api->UnlockPIN(user);
            {
                IBaseCardAPI::CSecureMessaging sm(*api);
                api->ChangePIN(user, pin, args.secret.length, false, nullptr, 0);
            }
            api->AppendUserPINHistory(pin, args.secret.length);
            AdvancePinFreshness(*api);
        });
    });
}

ZET_EXPORT CK_RV Control2ExtAuthAndInitUserPIN(void* talker, const char* readerName,
                                               unsigned char* record, CK_ULONG* length)
{
    return Run([&] {
        const AdminCard::CArguments args = AdminCard::ParseArguments(record, LengthOf(length));
        CAdminCardAPI api(talker);
        unsigned char* pin = const_cast<unsigned char*>(args.secret.value);
        WithSORights(*api, args.response, [&] {
            KOInNIMBAPathFID user(NIMBAMFFID(), kUserPin);
            // Only a card without the user PIN object gets it made anew; every failure of the
            // change of an existing one is reported as it came, and nothing is created then.
            if (!api->PinExists(user)) {
                CreateUserPinAnew(*api, readerName, pin, args.secret.length);
            } else {
                api->CheckUserPINRestrictions(pin, args.secret.length);
                if (api->IsPINLocked(user))
                    api->UnlockPIN(user);
                IBaseCardAPI::CSecureMessaging sm(*api);
                api->ChangePIN(user, pin, args.secret.length, true, nullptr, 0);
            }
            try {
                api->AppendUserPINHistory(pin, args.secret.length);
            } catch (const ckExcept&) {
                // A card without a PIN history keeps none.
            }
            AdvancePinFreshness(*api);
            MarkUserPinInitialised(*api, readerName);
        });
    });
}

ZET_EXPORT CK_RV Control2ExtAuthAndChangeChalResSOPIN(void* talker, const char*,
                                                      unsigned char* record, CK_ULONG* length)
{
    return Run([&] {
        const AdminCard::CArguments args = AdminCard::ParseArguments(record, LengthOf(length));
        CAdminCardAPI api(talker);
        OSServices::WipedBytes key(args.secret.length < 24 ? 24 : args.secret.length);
        const std::size_t keyLength =
            AdminCard::ExpandSOKey(args.secret.value, args.secret.length, key.data());
        WithSORights(*api, args.response, [&] {
            {
                IBaseCardAPI::CSecureMessaging sm(*api);
                KOInNIMBAPathFID so(NIMBAMFFID(), kSOKey);
                api->ChangeDESKey(so, key.data(), keyLength, nullptr, 0, nullptr, 0);
            }
            AdvancePinFreshness(*api);
        });
    });
}
