#pragma once
// Handle collections and the process-wide registry that resolves a handle to its collection.
#include <atomic>
#include <map>
#include <vector>

#include "objects/HandleObject.h"
#include "objects/ObjectCollection.h"
#include "objects/ObjectLocks.h"

// Where the next key of a collection id is looked for: the key and the generation it goes with.
// It only moves forward (a key after the last one goes round to 1 under the next generation), so
// a handle once issued is never issued again.
struct CHandleCursor {
    CK_ULONG generation = 0;
    CK_ULONG nextKey = 1;
};

// Where a registry's handle space stood when it went: each id's cursor and the next id. The
// registry that C_Initialize makes after a C_Finalize goes on from it, so that a handle of an
// earlier initialisation never names an element of a later one.
struct CHandleSpaceState {
    std::vector<CHandleCursor> cursors; // by id; empty: nothing handed out yet
    unsigned long nextId = 1;
};

// One set of handles (a session's objects, a token's objects, a token's sessions). It owns its
// elements. Lookups hold it shared; adding and deleting hold it exclusively. Its owner unregisters
// it before destroying it; the destructor waits for the registry lookups still on their way to it
// and then for every hold still out, which its holders give back to this collection directly.
//
// Keys are handed out in order and used again once free: after the last key the search goes
// round to the first free one under the next generation. A collection that is not registered
// hands out handles with collection id 0, which name nothing.
class CHandleCollection : public CLockable,
                          public CObjectCollection<CHandleObject, CHandleObject*> {
public:
    CHandleCollection();
    ~CHandleCollection() override;

    // Adds obj under a free key and writes its handle; returns the handle. ckeHostMemory when
    // every key is in use (or the generations are spent), obj's handle left as it was.
    CK_ULONG AddHandleElement(CHandleObject* obj);
    CK_ULONG AddHandleElementNoLock(CHandleObject* obj);

    // Resolves a handle of this collection and leaves a shared hold, which the caller gives back
    // with Release (or CSuperCollection::ReleaseObject while the collection is registered).
    CHandleObject* GetElementWithRef(CK_ULONG handle);
    CHandleObject* GetElementWithRefNoLock(CK_ULONG handle) const;
    void RemoveAndDeleteElementNoLock(CK_ULONG handle);

    void DeleteAndClear();
    void DeleteAndClearNoLock();

    unsigned int CollectionId() const { return m_collectionId; }
    // Where the next addition starts looking for a key (NextKey() of the base, with the
    // generation that goes with it).
    CHandleCursor Cursor() const { return CHandleCursor{m_generation, m_nextKey}; }

    // Takes the entry of element out of the map (the caller deletes it); false when absent.
    bool EraseElementNoLock(CHandleObject* element);

private:
    friend class CSuperCollection;
    // Set by the registry alone (under its lock, while nothing is added to the collection),
    // which hands the cursor of the id over with it and takes it back when the collection leaves.
    void Enter(unsigned int id, const CHandleCursor& cursor);
    void Leave();

    unsigned int m_collectionId = 0;
    CK_ULONG m_generation = 0;
    // Lookups that found this collection in the registry and have not yet taken (or given up)
    // their hold: they keep it alive between the registry's mutex and the collection's lock.
    std::atomic<unsigned long> m_lookupsUnderWay{0};
};

// The registry of every handle collection of the process. Its members take the registry's mutex
// for each step on the map, which is reachable only through them. Ids are handed out in order and
// used again once free; each id keeps the cursor of its keys from one collection to the next, so
// a handle of an earlier collection never names an element of a later one under the same id, and
// a later registry can go on from an earlier one's state. Nothing waits for a
// collection's hold while it keeps that mutex: the thread that holds a collection exclusively may
// itself need the registry (a session closed under the token's session collection unregisters
// its own collection), so a lookup takes the collection's hold only after it let the mutex go.
//
// A hold outlives the registration it was found through: the collection's owner may unregister
// it (its session closed, its token dropped) on another thread and then waits in the
// collection's destructor until the hold comes back. So every hold is given back to the
// collection it was taken on, never to whatever the handle names by then.
class CSuperCollection : private CLockable,
                         private CObjectCollection<CHandleCollection, CHandleCollection*> {
public:
    CSuperCollection();
    // A registry that goes on from where an earlier one stopped (its state is taken over).
    explicit CSuperCollection(CHandleSpaceState&& resumed);
    ~CSuperCollection() override;

    // Where this registry's handle space stands, the collections still registered with the
    // cursors they reached, for the next registry of the process. For a registry about to be
    // deleted, which nobody reaches any more: it registers nothing after it.
    CHandleSpaceState TakeState() noexcept;

    // Forgets every registration (a child process after a fork starts its handle space anew):
    // each collection leaves as if it had been removed, its elements untouched. Holds still out
    // are given back as usual.
    void Clear();
    size_t RegisteredCount();
    // In the child of a fork: the registry's mutex starts free (a parent thread may have held it).
    void ResetLockAfterFork() { CLockable::ResetAfterFork(); }

    // Registers coll under a free id (a collection registered already leaves its old id first);
    // ckeHostMemory when every id is in use.
    void AddHandleCollection(CHandleCollection* coll);
    void RemoveHandleCollection(CHandleCollection* coll);

    // The element of handle, with a shared hold on its collection that ReleaseObject gives back.
    // A collection unregistered while the lookup waited for its hold names nothing any more:
    // ckeObjectHandleInvalid, with the hold given back.
    CHandleObject* GetObjectByHandleWithRef(CK_ULONG handle);
    CHandleObject* GetObjectByHandleWithRefNoLocks(CK_ULONG handle);
    // Gives back one hold of a GetObjectByHandleWithRef of obj to the collection that lookup
    // held, also when that collection has been unregistered since; it does not fail then. A
    // release that matches no such lookup goes to the collection registered for obj's handle (a
    // hold taken with CHandleCollection::GetElementWithRef): ckeObjectHandleInvalid when none is,
    // ckeGeneralError when that collection is not held.
    void ReleaseObject(CHandleObject* obj);

    // As GetObjectByHandleWithRef, and *coll is the collection now held shared: the caller gives
    // the hold back with (*coll)->Release() (CHandleRef does), not with ReleaseObject.
    CHandleObject* HoldObjectByHandle(CK_ULONG handle, CHandleCollection** coll);

    static CSuperCollection* ms_pCollections;

private:
    // The collection registered for handle; ckeObjectHandleInvalid when there is none. The
    // caller holds this registry's lock.
    CHandleCollection* CollectionOf(CK_ULONG handle);
    // CollectionOf under this registry's lock, with the lookup marked on the collection; the
    // caller ends the mark.
    CHandleCollection* MarkLookupOf(CK_ULONG handle);
    // Takes coll's registration under id away and keeps the cursor of its keys for the id's next
    // collection. The caller holds this registry's lock.
    void Unregister(unsigned int id, CHandleCollection* coll);

    // The cursor of every id's keys, by id (index 0 unused).
    std::vector<CHandleCursor> m_cursors;

    // The holds that GetObjectByHandleWithRef handed out and ReleaseObject has not yet taken
    // back, by element: the collection held and how many holds are out. An element stays in its
    // collection while it is held, so its address names it until the last hold comes back.
    struct CLookupHold {
        CHandleCollection* coll;
        unsigned long count;
    };
    std::map<const CHandleObject*, CLookupHold> m_holds;
};

// A lookup's hold on the element of a handle for the length of a scope. It keeps the collection
// it holds and gives the hold back there, whatever happened to the registry meanwhile.
class CHandleRef {
public:
    // Throws as CSuperCollection::GetObjectByHandleWithRef, holding nothing then.
    CHandleRef(CSuperCollection& registry, CK_ULONG handle)
        : m_element(registry.HoldObjectByHandle(handle, &m_coll))
    {}
    ~CHandleRef() { Release(); }
    CHandleRef(const CHandleRef&) = delete;
    CHandleRef& operator=(const CHandleRef&) = delete;

    CHandleObject* Get() const { return m_element; }
    // Gives the hold back before the end of the scope; the element is then no longer reachable.
    void Release();

private:
    CHandleCollection* m_coll = nullptr;
    CHandleObject* m_element;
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
