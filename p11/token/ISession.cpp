/*
 * Turns a session handle into an ISession, holding a reference until it is released. A missing
 * handle space, an unknown handle and a handle of another kind of object all end in the same
 * session error. GetSession leaves the release to its caller, while CSessionRef does it through
 * m_ref.
 */
#include "token/ISession.h"

#include "services/ckExcept.h"

ISession* ISession::GetSession(CK_SESSION_HANDLE handle)
{
    if (CSuperCollection::ms_pCollections == nullptr)
        throw ckeSessionHandleInvalid();
    CHandleObject* e;
    try {
        e = CSuperCollection::ms_pCollections->GetObjectByHandleWithRef(handle);
    } catch (const ckeObjectHandleInvalid&) {
        throw ckeSessionHandleInvalid();
    }
    ISession* session = dynamic_cast<ISession*>(e);
    if (session == nullptr) {
        // The lookup already took a hold, and after the throw no caller has a pointer to release
        // it with.
        CSuperCollection::ms_pCollections->ReleaseObject(e);
        throw ckeSessionHandleInvalid();
    }
    return session;
}

void ISession::ReleaseSession(ISession* session)
{
    if (session == nullptr || CSuperCollection::ms_pCollections == nullptr)
        throw ckeObjectHandleInvalid();
    CSuperCollection::ms_pCollections->ReleaseObject(session);
}

namespace {

CSuperCollection& SessionRegistry()
{
    // Runs while m_ref is being initialised, before the null pointer could be dereferenced.
    if (CSuperCollection::ms_pCollections == nullptr)
        throw ckeSessionHandleInvalid();
    return *CSuperCollection::ms_pCollections;
}

} // namespace

// A handle of something else than a session leaves by the throw in the body, which destroys
// m_ref and so gives its hold back.
CSessionRef::CSessionRef(CK_SESSION_HANDLE handle)
try : m_ref(SessionRegistry(), handle), m_session(dynamic_cast<ISession*>(m_ref.Get())) {
    if (m_session == nullptr)
        throw ckeSessionHandleInvalid();
} catch (const ckeObjectHandleInvalid&) {
    throw ckeSessionHandleInvalid();
}
