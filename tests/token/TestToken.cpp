/*
 * Builds a working CBaseToken over NimbaCardAPI: the constructor fills the file-identifier map,
 * then creates the shared block, the cache counter and the database bindings that rest on it.
 * Operations the tests use send simple card commands to files looked up in that map, or only log
 * their call. Transactions reach no reader: they are logged, counted and passed to the test's
 * hooks. Token information is read into the shared block and withdrawn from it before a write. The
 * remaining card operations end in NotForTests, so a test that strays into one fails with an
 * exception.
 */
#include "TestToken.h"

#include <cstring>
#include <memory>

#include "CardSim.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAFileMap.h"
#include "services/FSSharedMemory.h"
#include "token/BaseObjectId.h"
#include "token/CacheCounter.h"
#include "token/FSTokenSharedMemory.h"

namespace {

// The noreturn mark lets the operations with a return type consist of this call alone, without a
// made-up return value.
[[noreturn]] void NotForTests()
{
    throw ckeFunctionNotSupported();
}

std::string Flag(bool b)
{
    return b ? "1" : "0";
}

} // namespace

CTestBaseToken::CTestBaseToken(ISlot& slot, NimbaCardAPI& api, const cardsim::CardProfile& profile)
    : CBaseToken(slot, NimbaPublicDF(), NimbaPrivateDF()), m_api(api), m_profile(profile)
{
    // Only the address is kept, so the api passed in must outlive the token.
    m_pCardAPI = &m_api;
    std::strncpy(m_readerName, "Test Reader 0", kReaderNameSize - 1);
    // This virtual call belongs here and not in the CBaseToken constructor, where it could not yet
    // reach this class's override. It comes before the GetFileIdObject calls below, which need the
    // filled map.
    InitFileIdObjectsMap();
    m_pTokenSharedMemory = new CFSSharedMemory(nullptr);
    // The boolean picks the form of an id: false the path form, true the creation form. The cache
    // file is given in both.
    m_pCacheCounter = new CCacheCounter(
        m_api, *TokenBlock(), *this, *GetFileIdObject(FID_CARDCF, false),
        *GetFileIdObject(FID_CACHE_BACKUP, false), *GetFileIdObject(FID_CACHE_BACKUP, true));
    // The database owns its file ids: copies of the map's path forms.
    m_dataBase.Init(m_api, m_pTokenSharedMemory, new FidInNIMBAPathFID(P11FID(), 0xEEED),
                    new FidInNIMBAPathFID(P11FID(), 0xEEEE),
                    new FidInNIMBAPathFID(P11FID(), 0xEEEF));
}

CTestBaseToken::~CTestBaseToken()
{
    // The counter goes first because it was built on the block inside the shared memory. Both
    // pointers are then cleared, so the base destructor, which runs next, finds null in them.
    delete m_pCacheCounter;
    m_pCacheCounter = nullptr;
    delete m_pTokenSharedMemory;
    m_pTokenSharedMemory = nullptr;
}

void CTestBaseToken::InitFileIdObjectsMap()
{
    // Entries are keyed by their own id, so the table need not follow the order of the enum, but
    // it must hold at least FID_COUNT entries.
    const WellKnownFile* files = WellKnownFiles();
    for (int i = 0; i < FID_COUNT; ++i)
        m_fileIdObjects[files[i].id] = NimbaFileIdPair(files[i]);
}

// Deletes both old forms by hand, as the map holds raw pointers and erasing an entry frees
// neither. Pointers taken earlier for this id are dead afterwards. An id not yet in the map is
// simply added.
void CTestBaseToken::ReplaceFileIdObject(EFileIdObjects id, IFID* path, IFID* creation)
{
    auto it = m_fileIdObjects.find(id);
    if (it != m_fileIdObjects.end()) {
        delete it->second.first;
        delete it->second.second;
        m_fileIdObjects.erase(it);
    }
    m_fileIdObjects[id] = std::make_pair(path, creation);
}

// Sends nothing to the card and so cannot find it unsupported; the reader-lock argument is
// ignored.
void CTestBaseToken::CheckValidity(bool useMemoryCacheCounter, bool)
{
    m_cardSupportedByLibrary = 1;
    m_useMemoryCacheCounter = useMemoryCacheCounter ? 1 : 0;
    m_tokenState = TOKEN_STATE_VALID;
}

void CTestBaseToken::BeginTokenTransaction(bool verify, bool checkExpiry)
{
    calls.push_back("Begin(" + Flag(verify) + "," + Flag(checkExpiry) + ")");
    // Logged and counted before the hook runs: when onBegin throws on a first begin, the test
    // still finds the Begin entry and openTransactions at 1.
    ++openTransactions;
    if (onBegin)
        onBegin(verify, checkExpiry);
}

void CTestBaseToken::EndTokenTransaction(bool invalidate)
{
    calls.push_back("End(" + Flag(invalidate) + ")");
    // Lowered before the hook, so a transaction whose onEnd throws still counts as ended.
    --openTransactions;
    if (onEnd)
        onEnd(invalidate);
}

void CTestBaseToken::AbortTokenTransaction()
{
    // Leaves openTransactions alone; an aborted transaction still needs its End to bring the count
    // back.
    calls.push_back("Abort");
}

namespace {

// Reading and writing share these offsets: label at 0, manufacturer at 32, model at 64, serial at
// 80 and flags at 96, which ends at 100.
constexpr size_t kInfoLength = 100; // label 32, manufacturer 32, model 16, serial 16, flags 4

} // namespace

void CTestBaseToken::ReadTokenInfo(CK_TOKEN_INFO& info)
{
    unsigned char data[1000];
    // Goes in as the buffer's size and is used afterwards as the number of bytes read.
    unsigned short length = sizeof data;
    m_api.ReadBinary(*GetFileIdObject(FID_TOKEN_INFO, false), 0, &length, data);
    // Checked before anything is copied, so a short file changes neither info nor the shared
    // block.
    if (length < kInfoLength)
        throw ckeDeviceError();
    std::memcpy(info.label, data, 32);
    std::memcpy(info.manufacturerID, data + 32, 32);
    std::memcpy(info.model, data + 64, 16);
    std::memcpy(info.serialNumber, data + 80, 16);
    // Each byte is widened to CK_FLAGS before its shift, so a high bit in the last byte never
    // lands in the sign of an int. Bytes 0D 04 00 00 give 0x040D.
    info.flags = static_cast<CK_FLAGS>(data[96]) | static_cast<CK_FLAGS>(data[97]) << 8 |
                 static_cast<CK_FLAGS>(data[98]) << 16 | static_cast<CK_FLAGS>(data[99]) << 24;
    IFID* sscd = GetFileIdObject(FID_SSCD_DF, false);
    // The block gets all the bytes read, beyond the first 100 too, with the deactivation state of
    // the SSCD DF asked from the card at that moment.
    TokenBlock()->FillTokenInfo(data, length, m_api.IsDeactivated(*sscd));
}

void CTestBaseToken::WriteTokenInfo(CK_TOKEN_INFO& info)
{
    unsigned char data[kInfoLength];
    std::memcpy(data, info.label, 32);
    std::memcpy(data + 32, info.manufacturerID, 32);
    std::memcpy(data + 64, info.model, 16);
    std::memcpy(data + 80, info.serialNumber, 16);
    // The low byte goes first, so 0x040D is stored as 0D 04 00 00; bits above the 32nd are
    // dropped.
    for (int i = 0; i < 4; ++i)
        data[96 + i] = static_cast<unsigned char>(info.flags >> (8 * i));
    // Withdrawn before the card is written, so that the old information does not stay on offer if
    // UpdateBinary throws.
    TokenBlock()->WithdrawTokenInfo();
    m_api.UpdateBinary(*GetFileIdObject(FID_TOKEN_INFO, false), 0, kInfoLength, data, false);
}

bool CTestBaseToken::IsMapfile(IObjectId& id)
{
    // The pointer form of the cast gives null for an id of another class, which then counts as no
    // map file instead of throwing.
    BaseObjectId* base = dynamic_cast<BaseObjectId*>(&id);
    return base != nullptr && base->GetId() == 0x867F;
}

IFID* CTestBaseToken::GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                                         bool /*keyObject*/) const
{
    // Digital-signature objects share the private DF; every other scope goes to the public one.
    // The file is chosen by the number argument, not by the number inside id.
    if (id.IsPrivate() || id.IsDS())
        return new FidInNIMBAPathFID(PrivateFID(), number);
    return new FidInNIMBAPathFID(PublicFID(), number);
}

IEFAccessCondition* CTestBaseToken::CreateEFAccessCondition(IEFAccessCondition::ETypes kind) const
{
    return new NimbaEFAccessCondition(kind, 1, 0);
}

IIEFAccessCondition* CTestBaseToken::CreateIEFAccessCondition(IIEFAccessCondition::ETypes,
                                                              unsigned int,
                                                              IBaseCardAPI::ESMTypes) const
{
    NotForTests();
}

IDFAccessCondition* CTestBaseToken::CreateDFAccessCondition(IDFAccessCondition::ETypes, bool,
                                                            IBaseCardAPI::ESMTypes) const
{
    NotForTests();
}

void CTestBaseToken::GetFileName(IFID&, char*, unsigned int&, BaseObjectId*)
{
    NotForTests();
}

// Calls with a name pointer end here; the overload with a boolean third argument is the one that
// builds an id.
IFID* CTestBaseToken::GetFIDFromObjectId(const BaseObjectId&, unsigned short,
                                         const unsigned char*) const
{
    NotForTests();
}

IFID* CTestBaseToken::GetHPKCSFID(unsigned short, bool, const char*) const
{
    NotForTests();
}

IFID* CTestBaseToken::GetGeneralFID(bool, unsigned short, const unsigned char*) const
{
    NotForTests();
}

IFID* CTestBaseToken::GetBackupId(IEFAccessCondition*) const
{
    NotForTests();
}

IEFAccessCondition* CTestBaseToken::GetFileAc(IFID&) const
{
    NotForTests();
}

unsigned short CTestBaseToken::WEF2IEF(ShortFID&)
{
    NotForTests();
}

void CTestBaseToken::CreateWEFObject(IFID&, const IPKCSObject*, bool, bool)
{
    NotForTests();
}

void CTestBaseToken::VerifyTransportation2Key()
{
    KOInNIMBAPathFID key(NIMBAMFFID(), 0x02);
    // A copy gives VerifyPIN a writable buffer while the profile stays const.
    std::vector<unsigned char> code(m_profile.transport2Code.begin(),
                                    m_profile.transport2Code.end());
    m_api.VerifyPIN(key, code.data(), code.size());
}

void CTestBaseToken::VerifyTransportationKey()
{
    NotForTests();
}

void CTestBaseToken::InvalidateTransportationKey()
{
    calls.push_back("InvalidateTransportationKey");
}

void CTestBaseToken::InitPINInternal(unsigned char*, unsigned long, unsigned char, zetInitPINData&,
                                     unsigned char*, unsigned long, unsigned char*, unsigned long,
                                     unsigned char, bool, unsigned char, bool)
{
    NotForTests();
}

void CTestBaseToken::CheckPinRestrictions(EFileIdObjects, unsigned char*, unsigned long)
{
    NotForTests();
}

void CTestBaseToken::OpenConnection(unsigned char)
{
    calls.push_back("OpenConnection");
}

void CTestBaseToken::CloseConnection()
{
    calls.push_back("CloseConnection");
}

void CTestBaseToken::CreatePINs(unsigned char*, unsigned long, bool, bool)
{
    NotForTests();
}

void CTestBaseToken::CreateLE()
{
    NotForTests();
}

void CTestBaseToken::CreateZETPKCS(unsigned long)
{
    NotForTests();
}

bool CTestBaseToken::GetSerialNumberFromCard(unsigned char* out, unsigned int* len)
{
    // The result is true whenever this call returns; an exception from it passes on to the caller.
    m_api.GetSerialNumber(out, len);
    return true;
}
