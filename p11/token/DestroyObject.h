#pragma once
// The functor with which C_DestroyObject removes one object from a collection: a session object
// from memory only, a token object first from the card.
#include "objects/HandleObject.h"

class ISession;

class DestroyObject {
public:
    // mapFileHandle: the handle of the token's container map object, 0 when there is none.
    DestroyObject(CK_ULONG handle, ISession* session, CK_ULONG mapFileHandle)
        : m_handle(handle), m_session(session), m_mapFileHandle(mapFileHandle)
    {}

    // True when e is the object to destroy and may go; the card copy of a token object is
    // deleted before this returns true.
    bool operator()(CHandleObject* e) const;

private:
    CK_ULONG m_handle;
    ISession* m_session;
    CK_ULONG m_mapFileHandle;
};
