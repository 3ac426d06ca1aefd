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
    const CK_ULONG key = AddElement(obj);
    const CK_ULONG handle =
        (obj->GetHandle() & ~static_cast<CK_ULONG>(HANDLE_LOW_MASK)) |
        ((static_cast<CK_ULONG>(m_collectionId) & HANDLE_COLLECTION_MASK) << HANDLE_KEY_BITS) |
        (key & HANDLE_KEY_MASK);
    obj->SetHandle(handle);
    return handle;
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

CSuperCollection::CSuperCollection() : CObjectCollection(HANDLE_MAX_COLLECTION_ID)
{
    Init(nullptr, 0xFFFFFFFF);
}

CSuperCollection::~CSuperCollection()
{
    m_elements.clear();
}

void CSuperCollection::Clear()
{
    CLocker hold(*this);
    m_elements.clear();
}

size_t CSuperCollection::RegisteredCount()
{
    CLocker hold(*this);
    return Size();
}

void CSuperCollection::AddHandleCollection(CHandleCollection* coll)
{
    CLocker hold(*this);
    coll->SetCollectionId(static_cast<unsigned int>(AddElement(coll)));
}

void CSuperCollection::RemoveHandleCollection(CHandleCollection* coll)
{
    CLocker hold(*this);
    // Only the collection registered under the id goes: a collection that is not (or no longer)
    // registered here must not take another collection's registration with it.
    if (coll == nullptr || GetElement(coll->CollectionId()) != coll)
        throw ckeObjectHandleInvalid();
    RemoveElement(coll->CollectionId());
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
