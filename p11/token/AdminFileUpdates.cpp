// The admin files: reserving the id of a new object's file and forgetting a removed one, each
// under a raised card cache counter that tells every other process to look again.
#include <cstring>
#include <memory>

#include "services/HostCopies.h"
#include "services/ckExcept.h"
#include "token/AdminFile.h"
#include "token/CacheCounter.h"
#include "token/FSTokenSharedMemory.h"
#include "token/HashFile.h"
#include "token/IFID.h"
#include "token/MapFile.h"

void CAdminFile::Refresh(IObjectId::ObjectScope_t scope)
{
    if (scope == IObjectId::SCOPE_DS)
        ReadDSExistanceMapNoLocks(false);
    else
        ReadFileContentsNoLocks(scope);
}

void CAdminFile::Raise(IObjectId::ObjectScope_t scope)
{
    unsigned long& counter = CounterOf(scope);
    CCacheCounter::IncrementCacheCounter(counter);
    m_counter.WriteCacheCounter(counter);
}

void CAdminFile::RefreshAndRaise(IObjectId::ObjectScope_t scope)
{
    Refresh(scope);
    Raise(scope);
}

bool CAdminFile::KeyNumberShared(IObjectId::ObjectScope_t scope, unsigned short fileId)
{
    const unsigned short number = KeyNumberOfFile(fileId);
    if (number == 0 || scope == IObjectId::SCOPE_DS)
        return false;
    for (const std::unique_ptr<IObjectId>& listed : List(scope)) {
        if (!listed)
            continue;
        const unsigned short other = dynamic_cast<BaseObjectId&>(*listed).GetId();
        if (other != fileId && KeyNumberOfFile(other) == number)
            return true;
    }
    return false;
}

bool CAdminFile::KeyNumberFree(IObjectId::ObjectScope_t scope, unsigned short fileId)
{
    const unsigned short number = KeyNumberOfFile(fileId);
    if (number == 0 || scope == IObjectId::SCOPE_DS)
        return true;
    return !KeyNumberShared(scope, fileId) && !KeyObjectExists(scope, number);
}

void CAdminFile::StampListing(IObjectId::ObjectScope_t scope)
{
    // This type's listing is current at the raised counter once its entry has changed (stamped
    // last, so that no process takes the new counter with the old entry); the other types of the
    // DF are listed again by whoever needs them.
    if (scope != IObjectId::SCOPE_DS)
        __atomic_store_n(&GetSMAdmin(scope)->m_cacheCounter,
                         static_cast<uint64_t>(CounterOf(scope)), __ATOMIC_RELEASE);
}

IObjectId* CAdminFile::IdFromMapFile(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* templ,
                                     const CK_ATTRIBUTE* templ2, bool exchange,
                                     unsigned short keyBits, bool& tryFreeIndex)
{
    tryFreeIndex = true;
    if (m_type == TOKEN_OBJECT_PRIVATE_KEY && scope == IObjectId::SCOPE_DS) {
        for (unsigned int slot = 0; slot < m_dsCount && slot < kDSSlots; ++slot)
            if (IObjectId* id = CreateDS(slot, templ, exchange, keyBits, true))
                return id;
        // Every slot tried: the slots without a container follow; fewer slots: no room.
        tryFreeIndex = m_dsCount >= kDSSlots;
        return nullptr;
    }
    CMapFile* map = m_token.GetMapFile();
    std::unique_ptr<IFID> fid;
    const char* prefix = nullptr;
    const char* format = nullptr;
    if (m_type == TOKEN_OBJECT_PRIVATE_KEY && scope == IObjectId::SCOPE_PRIVATE && map) {
        // A container whose key file is on the card already, or whose key number is taken, was
        // left by a creation that stopped before the map was written: another one serves.
        auto usable = [&](const IFID& file) {
            const unsigned short number = dynamic_cast<const ShortFID&>(file).Id();
            const unsigned int index = number & 0xFFu;
            return index <= kMaxIndex && !List(scope)[index] && KeyNumberFree(scope, number);
        };
        fid.reset(map->InsertPrivateKey(templ, exchange, keyBits, 0, false, usable));
        prefix = exchange ? "kxs" : "kss";
        format = "%s%x";
    } else if (m_type == TOKEN_OBJECT_X509_CERTIFICATE &&
               (scope == IObjectId::SCOPE_PUBLIC || scope == IObjectId::SCOPE_KORVEL) && map) {
        fid.reset(map->InsertCertificate(templ, templ2, scope == IObjectId::SCOPE_KORVEL, false));
        const unsigned short number = fid ? dynamic_cast<ShortFID&>(*fid).Id() : 0;
        prefix = (number & 0x20) ? "ksc" : "kxc";
        format = "%s%02x";
    }
    if (!fid)
        return nullptr;
    std::unique_ptr<IObjectId> id(ObjectIdFromFID(*fid, scope, prefix, format));
    const unsigned int index = ObjectIdToIndex(*id);
    // A map-file id past the addressable indexes would share another object's entry.
    if (index > kMaxIndex) {
        tryFreeIndex = false;
        return nullptr;
    }
    List(scope)[index] = std::move(id);
    return List(scope)[index].get();
}

IObjectId* CAdminFile::IdFromFreeIndex(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* templ,
                                       bool exchange, unsigned short keyBits)
{
    if (scope == IObjectId::SCOPE_DS) {
        if (m_type != TOKEN_OBJECT_PRIVATE_KEY)
            return nullptr; // no list of this area
        for (unsigned int slot = 0; slot < m_dsCount && slot < kDSSlots; ++slot)
            if (IObjectId* id = CreateDS(slot, templ, exchange, keyBits, false))
                return id;
        return nullptr;
    }
    std::vector<std::unique_ptr<IObjectId>>& list = List(scope);
    for (unsigned int index = ReservedForMapFileObjects(); index <= kMaxIndex; ++index) {
        if (list[index])
            continue;
        std::unique_ptr<IObjectId> candidate(ObjectIdFromIndex(index, scope));
        if (!KeyNumberFree(scope, dynamic_cast<BaseObjectId&>(*candidate).GetId()))
            continue;
        list[index] = std::move(candidate);
        if (m_type == TOKEN_OBJECT_X509_CERTIFICATE && scope != IObjectId::SCOPE_PRIVATE) {
            if (CHashFile* hashes = m_token.GetHashFile())
                hashes->EraseHashOfObject(*list[index]);
        }
        return list[index].get();
    }
    return nullptr;
}

IObjectId* CAdminFile::BeginCreateNoLocks(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* templ,
                                          const CK_ATTRIBUTE* templ2, bool exchange,
                                          unsigned short keyBits, unsigned long& counter,
                                          bool /*flag*/)
{
    Refresh(scope);
    IObjectId* id = nullptr;
    bool tryFreeIndex = true;
    try {
        id = IdFromMapFile(scope, templ, templ2, exchange, keyBits, tryFreeIndex);
    } catch (...) {
        // The card, the counter or the map could not place the object: an ordinary index serves.
        id = nullptr;
        tryFreeIndex = true;
    }
    if (id == nullptr && tryFreeIndex)
        id = IdFromFreeIndex(scope, templ, exchange, keyBits);
    // No room: the counter stays as it was, nothing on the card changed.
    if (id == nullptr)
        return nullptr;
    Raise(scope);
    if (scope != IObjectId::SCOPE_DS) {
        BaseObjectId& base = dynamic_cast<BaseObjectId&>(*id);
        ObjectInfo& entry = GetSMAdmin(scope)->m_ids[ObjectIdToIndex(*id)];
        entry.Reset();
        const std::string& name = base.GetFileName();
        const size_t length = name.size() < sizeof entry.m_name ? name.size() : sizeof entry.m_name;
        std::memcpy(entry.m_name, name.data(), length);
        entry.m_nameLen = static_cast<unsigned char>(length);
        entry.m_fid = base.GetId();
    }
    StampListing(scope);
    counter = CounterOf(scope);
    return id;
}

void CAdminFile::ClearSharedEntry(IObjectId::ObjectScope_t scope, unsigned int index)
{
    GetSMAdmin(scope)->m_ids[index].Reset();
}

void CAdminFile::BeginRemoveNoLocks(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* templ,
                                    IObjectId& id, unsigned long& counter)
{
    RefreshAndRaise(scope);
    CMapFile* map = m_token.GetMapFile();
    if (map != nullptr && m_type == TOKEN_OBJECT_PRIVATE_KEY)
        map->DeletePrivateKey(templ);
    if (map != nullptr && m_type == TOKEN_OBJECT_X509_CERTIFICATE)
        map->DeleteCertificate(templ);
    const unsigned int index = ObjectIdToIndex(id);
    if (m_type == TOKEN_OBJECT_X509_CERTIFICATE) {
        if (CHashFile* hashes = m_token.GetHashFile())
            hashes->EraseHashOfObject(id);
        // Host copies are named by the 16 characters of the serial number; a shorter one is
        // padded so that the name is never built from bytes beyond it.
        std::string serial = m_token.GetSerialNumber(false);
        if (serial.size() < 16)
            serial.resize(16, '\0');
        serial.push_back('\0');
        NSEnvServices::DeleteObjectFile(
            static_cast<unsigned char>(dynamic_cast<BaseObjectId&>(id).GetScope()),
            reinterpret_cast<unsigned char*>(&serial[0]), static_cast<unsigned short>(index));
    }
    if (scope == IObjectId::SCOPE_DS) {
        if (m_type == TOKEN_OBJECT_PRIVATE_KEY)
            DeleteDS(id);
    } else {
        List(scope)[index].reset();
        ClearSharedEntry(scope, index);
    }
    StampListing(scope);
    counter = CounterOf(scope);
}
