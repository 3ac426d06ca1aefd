#pragma once
// A PKCS#11 session as the front end and the token engine see it: its handle (the session's
// CK_SESSION_HANDLE, given by the token's session collection), its own collection of session
// objects, its CK_SESSION_INFO and its token. The front end's CSession completes it; its
// constructor registers the own collection in the handle space, its destructor removes it.
#include "objects/HandleCollection.h"
#include "services/zetPkcs11.h"

class IToken;

class ISession : public CHandleObject {
public:
    ISession() : CHandleObject(0) {}
    ~ISession() override = default;

    virtual void Init(CK_SLOT_ID slotId, CK_FLAGS flags) = 0;
    virtual bool ReadWrite() const = 0;
    virtual bool ReadOnly() const = 0;
    virtual bool LogedIn() const = 0;
    virtual bool UserLogin() const = 0;
    virtual bool SOLogin() const = 0;
    virtual void StopAllOperations() = 0;
    virtual IToken* GetToken() const { return m_pToken; }
    virtual void SetToken(IToken* token) { m_pToken = token; }
    virtual void SetState(CK_STATE state) = 0;
    virtual CK_STATE GetState() const = 0;
    virtual CK_SESSION_INFO* GetInfo() { return &m_info; }
    virtual void SetInfo(const CK_SESSION_INFO& info) { m_info = info; }

    // The session objects of this session.
    CHandleCollection& Objects() { return m_objects; }

    // Resolves a session handle and keeps a shared hold on the token's session collection: an
    // unknown handle, or one that names no session, is ckeSessionHandleInvalid. Every caller
    // gives the hold back with ReleaseSession exactly once; that succeeds also when the slot has
    // unregistered the session collection meanwhile (the slot then waits for the hold before the
    // token's destructor can end).
    static ISession* GetSession(CK_SESSION_HANDLE handle);
    static void ReleaseSession(ISession* session);

protected:
    CHandleCollection m_objects;
    CK_SESSION_INFO m_info{};
    IToken* m_pToken = nullptr;
};

// A session lookup for the length of a scope: GetSession's checks and codes, and the hold on the
// token's session collection goes back to that collection when the scope ends, whatever happened
// to the handle space meanwhile.
class CSessionRef {
public:
    explicit CSessionRef(CK_SESSION_HANDLE handle);
    CSessionRef(const CSessionRef&) = delete;
    CSessionRef& operator=(const CSessionRef&) = delete;

    ISession* Get() const { return m_session; }
    ISession* operator->() const { return m_session; }

private:
    CHandleRef m_ref;
    ISession* m_session;
};
