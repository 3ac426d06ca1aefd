#include "objects/HandleCollection.h"

#include <new>

#include "services/Logger.h"
#include "services/OSServices.h"

CSuperCollection* CSuperCollection::ms_pCollections = nullptr;

CHandleCollection::CHandleCollection() : CObjectCollection(HANDLE_MAX_KEY)
{
    Init(nullptr, 0xFFFFFFFF);
}

CHandleCollection::~CHandleCollection()
{
    // A lookup that found this collection before it was unregistered is about to take its hold,
    // or to find out that the collection is gone; either way it touches this object once more.
    while (m_lookupsUnderWay.load() != 0)
        OSServices::Reschedule();
    // The exclusive hold of DeleteAndClear waits for the holds still out; their holders give
    // them back here even though the collection left the registry.
    try {
        DeleteAndClear();
    } catch (...) {
        DeleteAndClearNoLock();
    }
}

CK_ULONG CHandleCollection::AddHandleElement(CHandleObject* obj)
{
    CExclusiveLocker hold(*this);
    return AddHandleElementNoLock(obj);
}

CK_ULONG CHandleCollection::AddHandleElementNoLock(CHandleObject* obj)
{
    bool wrapped = false;
    const CK_ULONG key = FreeKeyFrom(m_nextKey, &wrapped);
    CK_ULONG generation = m_generation;
    if (wrapped) {
        if (generation == HANDLE_MAX_GENERATION)
            throw ckeHostMemory();
        ++generation;
    }
    AddElementByKey(key, obj);
    // Nothing fails from here on: the element, its handle and the cursor change together.
    m_generation = generation;
    m_nextKey = key + 1;
    const CK_ULONG handle = MakeHandle(generation, m_collectionId, key);
    obj->SetHandle(handle);
    return handle;
}

void CHandleCollection::Enter(unsigned int id, const CHandleCursor& cursor)
{
    m_collectionId = id;
    m_generation = cursor.generation;
    m_nextKey = cursor.nextKey;
}

void CHandleCollection::Leave()
{
    m_collectionId = 0;
}

CHandleObject* CHandleCollection::GetElementWithRefNoLock(CK_ULONG handle) const
{
    if (HandleCollectionId(handle) != (m_collectionId & HANDLE_COLLECTION_MASK))
        throw ckeGeneralError();
    CHandleObject* e = GetElement(HandleKey(handle));
    // The whole handle must be the element's: a value that agrees only in the low bits names
    // nothing, so no handle ever resolves to an element it was not issued for.
    if (e == nullptr || e->GetHandle() != handle)
        throw ckeObjectHandleInvalid();
    return e;
}

CHandleObject* CHandleCollection::GetElementWithRef(CK_ULONG handle)
{
    GetShared();
    try {
        return GetElementWithRefNoLock(handle);
    } catch (...) {
        Release();
        throw;
    }
}

void CHandleCollection::RemoveAndDeleteElementNoLock(CK_ULONG handle)
{
    CHandleObject* e = GetElementWithRefNoLock(handle);
    RemoveElement(HandleKey(handle));
    delete e;
}

bool CHandleCollection::EraseElementNoLock(CHandleObject* element)
{
    auto byKey = m_elements.find(HandleKey(element->GetHandle()));
    if (byKey != m_elements.end() && byKey->second == element) {
        m_elements.erase(byKey);
        return true;
    }
    for (auto i = m_elements.begin(); i != m_elements.end(); ++i) {
        if (i->second == element) {
            m_elements.erase(i);
            return true;
        }
    }
    return false;
}

void CHandleCollection::DeleteAndClear()
{
    CExclusiveLocker hold(*this);
    DeleteAndClearNoLock();
}

void CHandleCollection::DeleteAndClearNoLock()
{
    // Each element leaves the map before it is deleted, so a destructor that looks at this
    // collection never meets a dangling entry.
    while (!m_elements.empty()) {
        auto i = m_elements.begin();
        CHandleObject* e = i->second;
        m_elements.erase(i);
        delete e;
    }
}

CSuperCollection::CSuperCollection()
    : CObjectCollection(HANDLE_MAX_COLLECTION_ID), m_cursors(HANDLE_MAX_COLLECTION_ID + 1)
{
    Init(nullptr, 0xFFFFFFFF);
}

CSuperCollection::CSuperCollection(CHandleSpaceState&& resumed) : CSuperCollection()
{
    if (resumed.cursors.size() == m_cursors.size()) {
        m_cursors.swap(resumed.cursors);
        m_nextKey = resumed.nextId;
    }
}

CHandleSpaceState CSuperCollection::TakeState() noexcept
{
    CHandleSpaceState state;
    for (const auto& entry : m_elements)
        m_cursors[entry.first] = entry.second->Cursor();
    state.cursors.swap(m_cursors); // no allocation: C_Finalize cannot fail here
    state.nextId = m_nextKey;
    return state;
}

CSuperCollection::~CSuperCollection()
{
    m_elements.clear();
}

void CSuperCollection::Clear()
{
    CLocker hold(*this);
    while (!m_elements.empty())
        Unregister(static_cast<unsigned int>(m_elements.begin()->first),
                   m_elements.begin()->second);
}

size_t CSuperCollection::RegisteredCount()
{
    CLocker hold(*this);
    return Size();
}

void CSuperCollection::AddHandleCollection(CHandleCollection* coll)
{
    CLocker hold(*this);
    // One registration per collection: a second one would leave the first id's cursor behind.
    const unsigned int previous = coll->CollectionId();
    if (previous != 0 && GetElement(previous) == coll)
        Unregister(previous, coll);
    bool wrapped = false;
    const unsigned long id = FreeKeyFrom(m_nextKey, &wrapped);
    AddElementByKey(id, coll);
    m_nextKey = id + 1;
    coll->Enter(static_cast<unsigned int>(id), m_cursors[id]);
}

void CSuperCollection::RemoveHandleCollection(CHandleCollection* coll)
{
    CLocker hold(*this);
    // Only the collection registered under the id goes: a collection that is not (or no longer)
    // registered here must not take another collection's registration with it.
    if (coll == nullptr || coll->CollectionId() == 0 || GetElement(coll->CollectionId()) != coll)
        throw ckeObjectHandleInvalid();
    Unregister(coll->CollectionId(), coll);
}

void CSuperCollection::Unregister(unsigned int id, CHandleCollection* coll)
{
    RemoveElement(id);
    m_cursors[id] = coll->Cursor();
    coll->Leave();
}

namespace {

// A release path must not throw; what went wrong still shows in the trace.
void TraceReleaseError(const char* where)
{
    if (g_logger != nullptr) {
        CLoggerPID tag;
        *g_logger << (g_loggerpid != nullptr ? *g_loggerpid : tag) << " ***** " << where
                  << " - release error ignored" << std::endl;
    }
}

// Ends the mark of a lookup on its way to a collection, on every path out of the lookup.
class CLookupUnderWay {
public:
    explicit CLookupUnderWay(std::atomic<unsigned long>& count) : m_count(count) {}
    ~CLookupUnderWay() { --m_count; }
    CLookupUnderWay(const CLookupUnderWay&) = delete;
    CLookupUnderWay& operator=(const CLookupUnderWay&) = delete;

private:
    std::atomic<unsigned long>& m_count;
};

} // namespace

CHandleCollection* CSuperCollection::MarkLookupOf(CK_ULONG handle)
{
    CLocker hold(*this);
    CHandleCollection* coll = CollectionOf(handle);
    ++coll->m_lookupsUnderWay;
    return coll;
}

CHandleObject* CSuperCollection::HoldObjectByHandle(CK_ULONG handle, CHandleCollection** coll)
{
    CHandleCollection* held = MarkLookupOf(handle);
    CLookupUnderWay underWay(held->m_lookupsUnderWay);
    // The wait for the collection's hold runs without the registry's mutex.
    held->GetShared();
    try {
        CHandleObject* e;
        {
            // The collection may have been unregistered while this lookup waited: its handles
            // then name nothing.
            CLocker hold(*this);
            if (GetElement(HandleCollectionId(handle)) != held)
                throw ckeObjectHandleInvalid();
            e = held->GetElementWithRefNoLock(handle);
        }
        *coll = held;
        return e;
    } catch (...) {
        held->Release();
        throw;
    }
}

CHandleObject* CSuperCollection::GetObjectByHandleWithRef(CK_ULONG handle)
{
    CHandleCollection* coll = nullptr;
    CHandleObject* e = HoldObjectByHandle(handle, &coll);
    try {
        CLocker hold(*this);
        CLookupHold& out = m_holds.emplace(e, CLookupHold{coll, 0}).first->second;
        ++out.count;
    } catch (const std::bad_alloc&) {
        coll->Release();
        throw ckeHostMemory();
    } catch (...) {
        coll->Release();
        throw;
    }
    return e;
}

CHandleObject* CSuperCollection::GetObjectByHandleWithRefNoLocks(CK_ULONG handle)
{
    CLocker hold(*this);
    return CollectionOf(handle)->GetElementWithRefNoLock(handle);
}

void CSuperCollection::ReleaseObject(CHandleObject* obj)
{
    CLocker hold(*this);
    auto out = m_holds.find(obj);
    if (out == m_holds.end()) {
        CollectionOf(obj->GetHandle())->Release();
        return;
    }
    // The record goes first: once the collection's last hold is back its owner may destroy it,
    // and with it the element, whose address a later lookup may then record anew.
    CHandleCollection* coll = out->second.coll;
    if (--out->second.count == 0)
        m_holds.erase(out);
    coll->Release();
}

void CHandleRef::Release()
{
    if (m_coll == nullptr)
        return;
    CHandleCollection* coll = m_coll;
    m_coll = nullptr;
    m_element = nullptr;
    try {
        coll->Release();
    } catch (...) {
        // The hold was taken by this holder and is given back once, so this does not happen;
        // a destructor must not raise either way.
        TraceReleaseError("CHandleRef");
    }
}

CHandleCollection* CSuperCollection::CollectionOf(CK_ULONG handle)
{
    CHandleCollection* coll = GetElement(HandleCollectionId(handle));
    if (coll == nullptr)
        throw ckeObjectHandleInvalid();
    return coll;
}
