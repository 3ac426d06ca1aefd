#include "token/DestroyObject.h"

#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "services/ckExcept.h"
#include "token/ISession.h"
#include "token/IToken.h"

bool DestroyObject::operator()(CHandleObject* e) const
{
    CPKCSObject* obj = dynamic_cast<CPKCSObject*>(e);
    if (obj == nullptr || m_session == nullptr)
        throw ckeGeneralError();
    if (obj->GetHandle() != m_handle)
        return false;
    IToken* token = m_session->GetToken();
    if (obj->IsToken()) {
        if (m_session->ReadOnly())
            throw ckeSessionReadOnly();
        // A token object of a session without a token cannot be removed from its card.
        if (token == nullptr)
            throw ckeTokenNotPresent();
        if (token->IsWriteProtected())
            throw ckeTokenWriteProtected();
    }
    if ((obj->IsPrivate() || obj->IsKorvelProtected()) && !m_session->UserLogin())
        throw ckeUserNotLoggedIn();
    if (obj->IsToken()) {
        // The map object before the token lock, as every change that may rewrite it; the walk
        // holds the collection already. The map object itself goes without a map update.
        const CMapObjectFirst map(m_mapFileHandle != m_handle ? m_mapFileHandle : 0, false);
        token->BeginTransaction(nullptr, true, true);
        try {
            ObjectFactory factory;
            token->DeleteObject(map.Handle(), factory, obj);
        } catch (...) {
            token->EndTransaction(nullptr, true);
            throw;
        }
        token->EndTransaction(nullptr, true);
    }
    return true;
}
