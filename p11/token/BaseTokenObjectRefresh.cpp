// CBaseToken: keeping token objects in memory fresh. The card cache counter, the object
// directories stamped with it and each object's version data tell when a copy in memory is
// stale; a stale object is read again, and a handle whose object changed or vanished on the card
// becomes invalid rather than silently showing another object.
#include <iomanip>

#include "services/Logger.h"
#include "token/BaseObjectId.h"
#include "token/BaseObjectVersionData.h"
#include "token/BaseToken.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"

namespace {

void Trace(const char* text)
{
    if (g_logger != nullptr && g_loggerpid != nullptr)
        *g_logger << *g_loggerpid << text << "\n";
}

// Marks the object invalid before throwing, so a later TakeObjectForUpdate or RefreshHeldMapObject
// on the same handle fails at its IsValid check without reading the card.
[[noreturn]] void Vanished(IPKCSObject& obj)
{
    obj.SetValid(false);
    throw ckeObjectHandleInvalid();
}

} // namespace

// Throws when the object is gone; otherwise returns whether the copy in memory is stale.
// tokenCounter receives the card's counter even when the copy is current, because the caller
// stamps or raises that value.
bool CBaseToken::CheckObjectStillOnCard(IPKCSObject& obj, bool anyDSEntry,
                                        unsigned long& tokenCounter)
{
    if (!obj.IsToken() || obj.TokenId() == nullptr)
        throw ckeObjectHandleInvalid();
    CheckCardUnchanged();
    BaseObjectId id(ObjectIdOf(*obj.TokenId()));
    const ObjectType_t type = obj.TokenType();
    if (g_logger != nullptr && g_loggerpid != nullptr)
        *g_logger << *g_loggerpid
                  << " BaseToken::ShouldObjectBeUpdatedFromToken - tokenId = " << std::hex
                  << id.GetId() << std::dec << "\n";
    CAdminSharedMemory* shared = GetSharedMemoryAdmin(type, id);
    CAdminFile* admin = GetAdmin(type);
    if (shared == nullptr || admin == nullptr)
        throw ckeGeneralError();
    ReadCacheCounter(tokenCounter, false);

    // The object is declared gone only from a listing made at the card's counter. This process's
    // list being current says nothing of the shared listing that is read below: another process
    // may have reset it since (its listener after a card event), and then the DF is listed again.
    const bool publicArea = id.IsKorvel() || id.IsPublic();
    if (publicArea || id.IsPrivate()) {
        const IObjectId::ObjectScope_t scope =
            publicArea ? IObjectId::SCOPE_PUBLIC : IObjectId::SCOPE_PRIVATE;
        const bool listed =
            publicArea ? admin->IsPublicCacheCounterInited() : admin->IsPrivateCacheCounterInited();
        const unsigned long listCounter =
            publicArea ? admin->GetPublicCacheCounter() : admin->GetPrivateCacheCounter();
        // For a signature object the shared listing is not consulted, since its presence is
        // decided from the DS existence map below.
        if (!listed || listCounter != tokenCounter ||
            (!id.IsDS() && !shared->IsCurrent(tokenCounter))) {
            Trace(" BaseToken::ShouldObjectBeUpdatedFromToken - adminFile.ReadFileContentsNoLocks");
            admin->ReadFileContentsNoLocks(scope);
        }
    }
    if (id.IsDS() &&
        (!admin->IsDSCacheCounterInited() || admin->GetDSCacheCounter() != tokenCounter))
        admin->ReadDSExistanceMapNoLocks(false);

    // The low seven bits select the directory entry: an id of 0x0385 gives entry 0x05. The mask
    // also keeps the index into m_ids within 0 to 127.
    const unsigned int entry = id.GetId() & 0x7F;
    if (!id.IsDS()) {
        if (shared->m_ids[entry].m_fid == 0) {
            Trace(" BaseToken::ShouldObjectBeUpdatedFromToken - !admin->m_ids[entry].m_fid");
            Vanished(obj);
        }
    } else {
        const CDsData* slots = admin->GetDSExistMapContents();
        const unsigned short count = admin->GetDSExistMapSize();
        bool found = false;
        for (unsigned short i = 0; i < count && i < CAdminFile::kDSSlots; ++i) {
            const BaseObjectId* slotId = slots[i].GetId();
            if (slotId == nullptr || slotId->GetId() != entry)
                continue;
            // An entry that is present but not valid means the object is gone, whatever anyDSEntry
            // says; the flag only tolerates an entry that is missing altogether.
            if (!slots[i].IsValid())
                Vanished(obj);
            found = true;
            break;
        }
        if (!found && !anyDSEntry)
            Vanished(obj);
    }

    // Any change of the card counter makes the copy stale, even if another object caused it.
    // Whether this object itself changed is settled only after the reload, in
    // CheckAndUpdateObjectFromToken.
    const auto* version = dynamic_cast<const BaseObjectVersionData*>(obj.GetVersionData());
    return !obj.AttribInited() || version == nullptr ||
           version->GetUpdateCacheCounter() != tokenCounter;
}

// Answers without reloading the object, though the check may list the directories again and throws
// if the object is gone.
bool CBaseToken::ShouldObjectBeUpdatedFromToken(IPKCSObject* obj)
{
    if (obj == nullptr)
        throw ckeObjectHandleInvalid();
    Trace(" BaseToken::ShouldObjectBeUpdatedFromToken - begin");
    unsigned long tokenCounter = 0;
    const bool stale = CheckObjectStillOnCard(*obj, true, tokenCounter);
    if (stale && !obj->AttribInited())
        Trace(" BaseToken::ShouldObjectBeUpdatedFromToken - !pObj->AttribInited()");
    return stale;
}

void CBaseToken::CheckAndUpdateObjectFromToken(IPKCSObject* obj, bool forUpdate)
{
    if (obj == nullptr)
        throw ckeObjectHandleInvalid();
    unsigned long tokenCounter = 0;
    if (CheckObjectStillOnCard(*obj, false, tokenCounter)) {
        const bool wasLoaded = obj->AttribInited();
        // Both values are copied out here because the version data is fetched anew after the
        // reload; the earlier pointer is not used past that point.
        const auto* before = dynamic_cast<const BaseObjectVersionData*>(obj->GetVersionData());
        const unsigned long oldCounter = before != nullptr ? before->GetCacheCounter() : 0;
        const bool oldInFile = before != nullptr && before->IsCacheCounterInFile();

        BaseObjectId id(ObjectIdOf(*obj->TokenId()));
        InitializeObjectNoTokenVersionChange(obj, obj->TokenType(), id, nullptr);
        auto* after = dynamic_cast<BaseObjectVersionData*>(obj->GetVersionData());
        if (after == nullptr)
            throw ckeFunctionFailed();
        // A different counter in the object file means another object now lies under this id:
        // loaded with 7 and read back with 9, the handle becomes invalid. The same holds if the
        // file gained or lost its counter. A first load has nothing to compare and is accepted.
        if (wasLoaded && ((oldInFile && after->GetCacheCounter() != oldCounter) ||
                          oldInFile != after->IsCacheCounterInFile()))
            Vanished(*obj);
        // The stamp is the counter read before the reload, so a change on the card in between
        // leaves the object stale for the next check.
        after->SetUpdateCacheCounter(tokenCounter);
    }
    // Raising the card's counter makes other copies stale; stamping this object with the new value
    // keeps it from being reloaded for its own update.
    if (forUpdate) {
        unsigned long counter = tokenCounter;
        IncrementCacheCounter(counter);
        WriteCacheCounter(counter);
        auto* version = dynamic_cast<BaseObjectVersionData*>(obj->GetVersionData());
        if (version != nullptr)
            version->SetUpdateCacheCounter(counter);
    }
}

void CBaseToken::RefreshUnderReaderLock(IPKCSObject* obj)
{
    // The reader's block orders the refresh against other processes reading the same card.
    ISharedMemory* reader = m_slot.SharedMemory();
    if (reader == nullptr) {
        CheckAndUpdateObjectFromToken(obj, false);
    } else {
        CLocker readerLock(reader);
        CheckAndUpdateObjectFromToken(obj, false);
    }
}

// Returns the object exclusively locked and refreshed. On failure the lock is released and, with
// holdCollection, the reference is given back, so the caller has nothing to undo.
IPKCSObject* CBaseToken::TakeObjectForUpdate(unsigned long handle, bool holdCollection)
{
    CSuperCollection* registry = CSuperCollection::ms_pCollections;
    if (registry == nullptr)
        throw ckeObjectHandleInvalid();
    CHandleObject* element = holdCollection ? registry->GetObjectByHandleWithRef(handle)
                                            : registry->GetObjectByHandleWithRefNoLocks(handle);
    IPKCSObject* obj = dynamic_cast<IPKCSObject*>(element);
    if (obj == nullptr) {
        // The element exists but is no PKCS object, so the reference must be returned through
        // element; obj is null here.
        if (holdCollection && element != nullptr)
            registry->ReleaseObject(element);
        throw ckeObjectHandleInvalid();
    }
    // Validity is tested only once the lock is held, since another thread may have invalidated the
    // object while this one waited.
    obj->GetExclusive();
    unsigned long failure = 0;
    try {
        if (!obj->IsValid())
            throw ckeObjectHandleInvalid();
        RefreshUnderReaderLock(obj);
        return obj;
    } catch (const ckExcept& e) {
        failure = e.code;
    } catch (...) {
        failure = CKR_GENERAL_ERROR;
    }
    obj->Release();
    if (holdCollection)
        registry->ReleaseObject(obj);
    // Only an expired PIN keeps its own error. Every other failure, a card read error included,
    // reaches the caller as an invalid handle.
    if (failure == CKR_PIN_EXPIRED)
        throw ckePinExpired();
    throw ckeObjectHandleInvalid();
}

IPKCSObject* CBaseToken::GetObjectForUpdate(unsigned long handle)
{
    return TakeObjectForUpdate(handle, true);
}

// Pairs with ReleaseObjectAfterUpdateNoLockOnCollection, which drops the object lock but returns
// no reference to the registry.
IPKCSObject* CBaseToken::GetObjectForUpdateNoLockOnCollection(unsigned long handle)
{
    return TakeObjectForUpdate(handle, false);
}

// Requires the caller to hold the object exclusively, which shows as a Count() of -1. The lock
// stays with the caller on success and on failure, and errors from the refresh pass through
// unchanged.
IPKCSObject* CBaseToken::RefreshHeldMapObject(unsigned long handle)
{
    CSuperCollection* registry = CSuperCollection::ms_pCollections;
    if (registry == nullptr)
        throw ckeObjectHandleInvalid();
    IPKCSObject* obj =
        dynamic_cast<IPKCSObject*>(registry->GetObjectByHandleWithRefNoLocks(handle));
    // Taking its lock here would come after the token lock: the caller holds it already.
    if (obj == nullptr || obj->Count() != -1 || !obj->IsValid())
        throw ckeObjectHandleInvalid();
    RefreshUnderReaderLock(obj);
    return obj;
}

// Undoes GetObjectForUpdate: first the object's lock, then the reference taken from the registry.
// The lock is released even when the registry no longer exists.
void CBaseToken::ReleaseObjectAfterUpdate(IPKCSObject* obj)
{
    if (obj == nullptr)
        return;
    obj->Release();
    if (CSuperCollection::ms_pCollections != nullptr)
        CSuperCollection::ms_pCollections->ReleaseObject(obj);
}

void CBaseToken::ReleaseObjectAfterUpdateNoLockOnCollection(IPKCSObject* obj)
{
    if (obj != nullptr)
        obj->Release();
}
