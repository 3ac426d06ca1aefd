// The container map object locked ahead of a token change that may rewrite it: the lock order is
// map object, then the object to change, then the token lock (taken by the change's card
// transaction), for every change and every lookup alike.
#include "objects/HandleCollection.h"
#include "objects/PKCSObject.h"
#include "services/ckExcept.h"

CPKCSObject* CPKCSObject::LockMapObjectFirst(unsigned long mapHandle, bool holdCollection)
{
    CSuperCollection* registry = CSuperCollection::ms_pCollections;
    if (registry == nullptr)
        throw ckeObjectHandleInvalid();
    CHandleObject* element = holdCollection ? registry->GetObjectByHandleWithRef(mapHandle)
                                            : registry->GetObjectByHandleWithRefNoLocks(mapHandle);
    CPKCSObject* obj = dynamic_cast<CPKCSObject*>(element);
    if (obj == nullptr) {
        if (holdCollection && element != nullptr)
            registry->ReleaseObject(element);
        throw ckeObjectHandleInvalid();
    }
    obj->GetExclusive();
    return obj;
}

void CPKCSObject::ReleaseMapObjectLock(CPKCSObject* map, bool holdCollection)
{
    if (map == nullptr)
        return;
    try {
        map->Release();
    } catch (...) {
        // The lock is given back in any case; its error is not the caller's.
    }
    if (holdCollection && CSuperCollection::ms_pCollections != nullptr)
        CSuperCollection::ms_pCollections->ReleaseObject(map);
}

CMapObjectFirst::CMapObjectFirst(unsigned long mapHandle, bool holdCollection)
    : m_handle(mapHandle), m_holdCollection(holdCollection)
{
    if (mapHandle == 0)
        return;
    try {
        m_map = CPKCSObject::LockMapObjectFirst(mapHandle, holdCollection);
    } catch (const ckeObjectHandleInvalid&) {
        // A handle that names no object is handed on as it is: the token refuses it where it
        // would take the map object.
        m_map = nullptr;
    }
}

CMapObjectFirst::~CMapObjectFirst()
{
    try {
        CPKCSObject::ReleaseMapObjectLock(m_map, m_holdCollection);
    } catch (...) {
        // A destructor does not raise.
    }
}
