// NimbaToken: construction, destruction, the file-identifier map and the small answers.
#include "NIMBAToken/NIMBAToken.h"

#include <cstring>
#include <memory>

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "card/ZETTalk.h"
#include "NIMBAToken/NIMBAFileMap.h"
#include "services/FSSharedMemory.h"
#include "services/OSServices.h"
#include "token/AdminFile.h"
#include "token/CacheCounter.h"
#include "token/FSTokenSharedMemory.h"
#include "token/HashFile.h"
#include "token/MapFile.h"

namespace {

// The hash file: records of 22 bytes (number, length, digest), 128 of them, for public objects.
constexpr unsigned int kHashRecordSize = 22;
// A full table of records takes 22 * 128 = 2816 bytes.
constexpr unsigned int kHashRecordCount = 128;

// The six admin files, in their table's order.
const TokenObjectType_t kAdminTypes[CBaseToken::ADMIN_COUNT] = {
    TOKEN_OBJECT_PRIVATE_KEY,           TOKEN_OBJECT_PUBLIC_KEY, TOKEN_OBJECT_X509_CERTIFICATE,
    TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE, TOKEN_OBJECT_DATA,       TOKEN_OBJECT_SECRET_KEY,
};

} // namespace

// Each step builds on earlier ones: the talker is needed by the card API, the card API by the
// cache counter, and both of these by the hash file. OpenConnection is not called here;
// CheckValidity does that later.
NimbaToken::NimbaToken(ISlot& slot, unsigned char* readerName)
    : CBaseToken(slot, NimbaPublicDF(), NimbaPrivateDF())
{
    try {
        // A virtual call in a constructor runs this class's version, even for an object of a class
        // derived from it.
        InitFileIdObjectsMap();
        if (readerName != nullptr)
            std::strncpy(m_readerName, reinterpret_cast<const char*>(readerName),
                         kReaderNameSize - 1);
        // strncpy writes no terminator when the name fills the space it is given, so the last byte
        // is set by hand.
        m_readerName[kReaderNameSize - 1] = '\0';
        m_pTokenSharedMemory = new CFSSharedMemory(m_readerName);

        std::memset(&m_tokenInfo, 0, sizeof m_tokenInfo);
        // PKCS#11 text fields are padded with blanks and not null-terminated, so they start as
        // spaces over the zeroed record.
        std::memset(m_tokenInfo.label, ' ', sizeof m_tokenInfo.label);
        std::memset(m_tokenInfo.manufacturerID, ' ', sizeof m_tokenInfo.manufacturerID);
        std::memset(m_tokenInfo.model, ' ', sizeof m_tokenInfo.model);
        std::memset(m_tokenInfo.serialNumber, ' ', sizeof m_tokenInfo.serialNumber);

        if (ZETTalkCreateTalker(m_readerName, &m_talker) != 0 || m_talker == nullptr) {
            // Null makes ReleaseOwned skip ZETTalkDestroyTalker for a talker that was not created.
            m_talker = nullptr;
            throw ckeGeneralError();
        }
        m_pNimbaAPI = new NimbaCardAPI(m_talker);
        // A second pointer to the same object; only m_pNimbaAPI is deleted.
        m_pCardAPI = m_pNimbaAPI;

        m_pCacheCounter = new CCacheCounter(
            *m_pNimbaAPI, *TokenBlock(), *this, *GetFileIdObject(FID_CARDCF, false),
            *GetFileIdObject(FID_CACHE_BACKUP, false), *GetFileIdObject(FID_CACHE_BACKUP, true));
        for (int i = 0; i < ADMIN_COUNT; ++i)
            m_pAdminFiles[i] = MakeAdminFile(kAdminTypes[i]);
        m_pHashFile = new CHashFile(*this, *m_pNimbaAPI, *m_pCacheCounter, *TokenBlock(),
                                    kHashRecordSize, kHashRecordCount, IObjectId::SCOPE_PUBLIC,
                                    OSServices::GetPKCSRegistryValue());

        // The database owns its file ids: copies of the map's path forms.
        m_dataBase.Init(*m_pNimbaAPI, m_pTokenSharedMemory, new FidInNIMBAPathFID(P11FID(), 0xEEED),
                        new FidInNIMBAPathFID(P11FID(), 0xEEEE),
                        new FidInNIMBAPathFID(P11FID(), 0xEEEF));
        m_pMapFile = MakeMapFile();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so what was built so
        // far is freed here.
        ReleaseOwned();
        throw;
    }
}

NimbaToken::~NimbaToken()
{
    // An exception leaving a destructor would end the process. The connection is closed first
    // because closing still needs the talker.
    try {
        CloseConnection();
    } catch (...) {
    }
    ReleaseOwned();
}

// Serves both the destructor and a constructor that failed halfway: deleting a null pointer does
// nothing, and each pointer is cleared once freed.
void NimbaToken::ReleaseOwned()
{
    // The collaborators go first, under the token lock: they hold references to the card API,
    // which goes after them, and the talker last.
    bool locked = false;
    try {
        Lock();
        // Reached only when Lock did not throw, so Free below is never called for a lock that was
        // not taken.
        locked = true;
    } catch (...) {
    }
    // The loop variable is a reference to the pointer, so the null lands in the array itself.
    for (CAdminFile*& admin : m_pAdminFiles) {
        delete admin;
        admin = nullptr;
    }
    delete m_pHashFile;
    m_pHashFile = nullptr;
    delete m_pMapFile;
    m_pMapFile = nullptr;
    delete m_pCacheCounter;
    m_pCacheCounter = nullptr;
    delete m_pTokenSharedMemory;
    m_pTokenSharedMemory = nullptr;
    if (locked) {
        try {
            Free();
        } catch (...) {
        }
    }
    delete m_pNimbaAPI;
    m_pNimbaAPI = nullptr;
    m_pCardAPI = nullptr;
    if (m_talker != nullptr) {
        ZETTalkDestroyTalker(m_talker);
        m_talker = nullptr;
    }
}

void NimbaToken::InitFileIdObjectsMap()
{
    const WellKnownFile* files = WellKnownFiles();
    for (int i = 0; i < FID_COUNT; ++i) {
        const std::pair<IFID*, IFID*> ids = NimbaFileIdPair(files[i]);
        // An id already in the map has its old pair deleted before being replaced, so running this
        // again does not leak.
        auto old = m_fileIdObjects.find(files[i].id);
        if (old != m_fileIdObjects.end()) {
            delete old->second.first;
            delete old->second.second;
        }
        m_fileIdObjects[files[i].id] = ids;
    }
}

bool NimbaToken::GetSerialNumberFromCard(unsigned char* out, unsigned int* len)
{
    m_pNimbaAPI->GetSerialNumber(out, len);
    return true;
}
