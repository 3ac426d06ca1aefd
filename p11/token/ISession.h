#pragma once
// A PKCS#11 session as the object model and the token see it. The front end's CSession implements
// it; its constructor registers the session's own object collection in the handle space and its
// destructor removes it again.
#include "objects/HandleCollection.h"
#include "services/zetPkcs11.h"

class IToken;

class ISession : public CHandleObject {
public:
    ISession() : CHandleObject(0) {}
    ~ISession() override = default;

    // The session objects of this session.
    CHandleCollection& Objects() { return m_objects; }

    virtual bool ReadOnly() const = 0;
    virtual bool UserLogin() const = 0;  // the user is logged in on the session's token
    virtual bool SOLogin() const = 0;    // the security officer is logged in
    virtual IToken* GetToken() const = 0;  // null when the slot has no token
    virtual void SetToken(IToken* token) = 0;
    virtual void SetState(CK_STATE state) = 0;
    virtual void SetInfo(CK_SESSION_INFO& info) = 0;

    // Resolve a session handle with a hold on its collection, and give the hold back; the front
    // end defines both.
    static ISession* GetSession(CK_SESSION_HANDLE handle);
    static void ReleaseSession(ISession* session);

protected:
    CHandleCollection m_objects;
};
