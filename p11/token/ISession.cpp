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
