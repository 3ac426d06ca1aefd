// CBaseToken: construction, destruction, the small shared helpers and the cache-counter members.
#include "token/BaseToken.h"

#include <string.h>

#include <cstring>

#include "crypto/CryptoRSA.h"
#include "services/EnvServices.h"
#include "services/FSSharedMemory.h"
#include "services/OSServices.h"
#include "token/BaseObjectId.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"

// Builds and tears down the card-independent part of a token and answers small lookups for the
// rest of it. The constructor only stores the directories and reads the signature-key settings;
// the card interface, shared block, admin files and cache counter stay null until the card token
// supplies them, so helpers that use them test for null or hand the null on. Lookups go through
// the file-identifier map, the admin table or the shared block, and counter calls are forwarded to
// the collaborator.
CBaseToken::CBaseToken(ISlot& slot, const IFID& publicDF, const IFID& privateDF)
    : IToken(slot), m_pPublicDF(&publicDF), m_pPrivateDF(&privateDF),
      m_dsCreationPolicy(static_cast<unsigned long>(OSServices::GetDSCreationPolicy()))
{
    char* prefix = nullptr;
    unsigned long prefixLength = 0;
    OSServices::GetDSNamePrefix(&prefix, &prefixLength);
    m_dsNamePrefix = reinterpret_cast<unsigned char*>(prefix);
    // Without a prefix the length is forced to 0, so pointer and length always agree for
    // DsPrefixMatch.
    m_dsNamePrefixLength = prefix != nullptr ? prefixLength : 0;
}

CBaseToken::~CBaseToken()
{
    explicit_bzero(m_diversificationData, sizeof m_diversificationData);
    m_diversificationDataKnown = 0;
    delete[] m_dsNamePrefix;
    m_dsNamePrefix = nullptr;
    delete m_pHostRSA;
    m_pHostRSA = nullptr;
    // Both forms of an entry are deleted separately, so they must be distinct objects or null.
    for (auto& entry : m_fileIdObjects) {
        delete entry.second.first;
        delete entry.second.second;
        entry.second.first = nullptr;
        entry.second.second = nullptr;
    }
}

void CBaseToken::ClearCurrentPasswords()
{
    m_credentials.WipeAll();
}

CFSTokenSharedMemory* CBaseToken::TokenBlock() const
{
    return m_pTokenSharedMemory != nullptr ? m_pTokenSharedMemory->GetTokenSharedMemeory()
                                           : nullptr;
}

IFID* CBaseToken::GetFileIdObject(EFileIdObjects id, bool creation)
{
    auto it = m_fileIdObjects.find(id);
    // Searching with find keeps a lookup of an unknown id from inserting an empty entry.
    if (it == m_fileIdObjects.end())
        return nullptr;
    return creation ? it->second.second : it->second.first;
}

CAdminFile* CBaseToken::GetAdmin(ObjectType_t type)
{
    switch (type) {
    case TOKEN_OBJECT_PRIVATE_KEY:
        return m_pAdminFiles[ADMIN_PRIVATE_KEYS];
    case TOKEN_OBJECT_PUBLIC_KEY:
        return m_pAdminFiles[ADMIN_PUBLIC_KEYS];
    case TOKEN_OBJECT_X509_CERTIFICATE:
        return m_pAdminFiles[ADMIN_X509_CERTIFICATES];
    case TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE:
        return m_pAdminFiles[ADMIN_ATTRIBUTE_CERTIFICATES];
    case TOKEN_OBJECT_DATA:
        return m_pAdminFiles[ADMIN_DATA_OBJECTS];
    default:
        return m_pAdminFiles[ADMIN_SECRET_KEYS];
    }
}

CAdminSharedMemory* CBaseToken::GetSharedMemoryAdmin(ObjectType_t type, BaseObjectId& id) const
{
    CFSTokenSharedMemory* block = TokenBlock();
    if (block == nullptr)
        throw ckeGeneralError();
    // Korvel ids share the public area; every other non-public id goes to the private one.
    CSharedMemoryForDF& area =
        (id.IsPublic() || id.IsKorvel()) ? block->m_publicDF : block->m_privateDF;
    return area[type];
}

void CBaseToken::SafeDelete(IFID* file, bool reportWriteProtection)
{
    if (file == nullptr || m_pCardAPI == nullptr)
        return;
    try {
        m_pCardAPI->DeleteFile(*file);
    } catch (const ckExcept& e) {
        // Any other card error ends here silently. The exception thrown from this handler leaves
        // the function, because the catch-all beside it does not cover its sibling handlers.
        if (reportWriteProtection && e.code == CKR_TOKEN_WRITE_PROTECTED)
            throw ckeTokenWriteProtected();
    } catch (...) {
        // A file that is not there (or cannot go) is normal during a wipe.
    }
}

bool CBaseToken::IsDSSupported()
{
    if (!m_dsSupportedKnown) {
        const bool supported = m_dataBase.IsDSSupported();
        m_dsSupported = supported ? 1 : 0;
        // Set only after the answer is stored: if the query throws, the next call asks again.
        m_dsSupportedKnown = 1;
    }
    return m_dsSupported != 0;
}

void CBaseToken::CheckCardUnchanged()
{
    ISharedMemory* reader = m_slot.SharedMemory();
    if (reader == nullptr)
        return;
    // Only the low 24 bits count: 0x01000005 and 0x00000005 match, while 0x00000006 against
    // 0x00000005 raises ckeDeviceRemoved.
    if ((reader->GetPCSCInfo() & 0xFFFFFFu) != (m_slot.Version() & 0xFFFFFFu))
        throw ckeDeviceRemoved();
}

IFID* CBaseToken::GetDSExistenceMapFile()
{
    return GetFileIdObject(FID_DS_EXISTENCE_MAP, false);
}

// The label is not looked at: the prefix marks the key's CKA_ID.
bool CBaseToken::DsPrefixMatch(const CK_ATTRIBUTE* id, const CK_ATTRIBUTE* /*label*/)
{
    // An empty prefix must be refused here, since comparing zero bytes would match every id.
    if (m_dsCreationPolicy != 2 || m_dsNamePrefix == nullptr || m_dsNamePrefixLength == 0)
        return false;
    // Keeps the comparison inside the id: with a 3-byte prefix, a 2-byte id is refused and a
    // 5-byte id is judged by its first 3 bytes.
    if (id == nullptr || id->pValue == nullptr || id->ulValueLen < m_dsNamePrefixLength)
        return false;
    return std::memcmp(id->pValue, m_dsNamePrefix, m_dsNamePrefixLength) == 0;
}

// ---- the card cache counter and the PIN freshness: the counter collaborator does the work ----

namespace {

// Turns a counter that does not exist yet into ckeGeneralError, so each forwarder below can be
// called early without dereferencing null.
CCacheCounter& CounterOf(CCacheCounter* counter)
{
    if (counter == nullptr)
        throw ckeGeneralError();
    return *counter;
}

} // namespace

void CBaseToken::ReadCacheCounter(unsigned long& counter, bool fromCard)
{
    CounterOf(m_pCacheCounter).ReadCacheCounter(counter, fromCard);
}

void CBaseToken::WriteCacheCounter(unsigned long counter)
{
    CounterOf(m_pCacheCounter).WriteCacheCounter(counter);
}

void CBaseToken::ReadPinFreshness(unsigned char& freshness)
{
    CounterOf(m_pCacheCounter).ReadPinFreshness(freshness);
}

void CBaseToken::WritePinFreshness(unsigned char freshness)
{
    CounterOf(m_pCacheCounter).WritePinFreshness(freshness);
}

unsigned long CBaseToken::BackupCacheCounter()
{
    return CounterOf(m_pCacheCounter).BackupCacheCounter();
}
