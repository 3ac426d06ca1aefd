#pragma once
// Handle collections and the process-wide registry that resolves a handle to its collection.
#include <atomic>

#include "objects/HandleObject.h"
#include "objects/ObjectCollection.h"
#include "objects/ObjectLocks.h"

// One set of handles (a session's objects, a token's objects, a token's sessions). It owns its
// elements. Lookups hold it shared; adding and deleting hold it exclusively. Its owner unregisters
// it before destroying it; the destructor waits for the registry lookups still on their way to it.
class CHandleCollection : public CLockable,
                          public CObjectCollection<CHandleObject, CHandleObject*> {
public:
    CHandleCollection();
    ~CHandleCollection() override;

    // Adds obj under a new key and writes its handle; returns the handle.
    CK_ULONG AddHandleElement(CHandleObject* obj);
    CK_ULONG AddHandleElementNoLock(CHandleObject* obj);

    // Resolves a handle of this collection and leaves a shared hold, which the caller gives back
    // with Release (through CSuperCollection::ReleaseObject).
    CHandleObject* GetElementWithRef(CK_ULONG handle);
    CHandleObject* GetElementWithRefNoLock(CK_ULONG handle) const;
    void RemoveAndDeleteElementNoLock(CK_ULONG handle);

    void DeleteAndClear();
    void DeleteAndClearNoLock();

    unsigned int CollectionId() const { return m_collectionId; }
    void SetCollectionId(unsigned int id) { m_collectionId = id; }

    // Takes the entry of element out of the map (the caller deletes it); false when absent.
    bool EraseElementNoLock(CHandleObject* element);

private:
    friend class CSuperCollection;
    unsigned int m_collectionId = 0;
    // Lookups that found this collection in the registry and have not yet taken (or given up)
    // their hold: they keep it alive between the registry's mutex and the collection's lock.
    std::atomic<unsigned long> m_lookupsUnderWay{0};
};

// The registry of every handle collection of the process. Its members take the registry's mutex
// for each step on the map, which is reachable only through them. Nothing waits for a
// collection's hold while it keeps that mutex: the thread that holds a collection exclusively may
// itself need the registry (a session closed under the token's session collection unregisters
// its own collection), so a lookup takes the collection's hold only after it let the mutex go.
class CSuperCollection : private CLockable,
                         private CObjectCollection<CHandleCollection, CHandleCollection*> {
public:
    CSuperCollection();
    ~CSuperCollection() override;

    // Forgets every registration without touching the collections (a child process after a fork
    // starts its handle space anew); ids already given out are not given again.
    void Clear();
    size_t RegisteredCount();

    void AddHandleCollection(CHandleCollection* coll);
    void RemoveHandleCollection(CHandleCollection* coll);

    // The element of handle, with a shared hold on its collection that ReleaseObject gives back.
    // A collection unregistered while the lookup waited for its hold names nothing any more:
    // ckeObjectHandleInvalid, with the hold given back.
    CHandleObject* GetObjectByHandleWithRef(CK_ULONG handle);
    CHandleObject* GetObjectByHandleWithRefNoLocks(CK_ULONG handle);
    void ReleaseObject(CHandleObject* obj);

    static CSuperCollection* ms_pCollections;

private:
    // The collection registered for handle; ckeObjectHandleInvalid when there is none. The
    // caller holds this registry's lock.
    CHandleCollection* CollectionOf(CK_ULONG handle);
    // CollectionOf under this registry's lock, with the lookup marked on the collection; the
    // caller ends the mark.
    CHandleCollection* MarkLookupOf(CK_ULONG handle);
};

// The first element, in key order, for which f is true; the caller holds the collection.
template <typename F>
CHandleObject* FindIf_NoLock(CHandleCollection& coll, F f)
{
    for (const auto& entry : coll)
        if (f(entry.second))
            return entry.second;
    return nullptr;
}

template <typename F>
CHandleObject* FindIf(CHandleCollection& coll, F f)
{
    CSharedLocker hold(coll);
    return FindIf_NoLock(coll, f);
}

template <typename F>
void ForEach_NoLock(CHandleCollection& coll, F f)
{
    for (const auto& entry : coll)
        f(entry.second);
}

template <typename F>
void ForEach(CHandleCollection& coll, F f)
{
    CSharedLocker hold(coll);
    ForEach_NoLock(coll, f);
}

// Deletes every element for which f is true; the caller holds the collection exclusively.
template <typename F>
void DeleteAndClearCondNoLock(CHandleCollection& coll, F f)
{
    for (;;) {
        CHandleObject* e = FindIf_NoLock(coll, f);
        if (e == nullptr)
            return;
        coll.EraseElementNoLock(e);
        delete e;
    }
}

template <typename F>
void DeleteAndClearCond(CHandleCollection& coll, F f)
{
    CExclusiveLocker hold(coll);
    DeleteAndClearCondNoLock(coll, f);
}
