#pragma once
// The session behind a PKCS#11 session handle. C_OpenSession makes it and has the slot's token
// register it (the token's session collection then owns it and gives it its handle); every call
// with a session handle resolves it with ISession::GetSession.
//
// A session runs one search and one operation of each kind at a time: its finder and its
// operators arrive with the object-search and crypto-operator layers; until then an accessor
// answers ckeGeneralError (the session has none) and StopAllOperations has nothing to end.
#include "token/ISession.h"

class CSession : public ISession {
public:
    // Registers the session's own object collection in the handle space.
    CSession();
    // Takes the collection out of the handle space again, and the session's handle out of the
    // handles C_OpenSession gave out, whichever way the session ends.
    ~CSession() override;
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Finds the slot (ckeSlotIdInvalid), waits while its token is being recognised, and has the
    // token register the session (ckeTokenNotRecognized without a token). The caller holds
    // g_functionLock exclusively and the slot-list lock.
    void Init(CK_SLOT_ID slotId, CK_FLAGS flags) override;

    bool ReadWrite() const override { return (m_info.flags & CKF_RW_SESSION) != 0; }
    bool ReadOnly() const override { return !ReadWrite(); }
    bool LogedIn() const override
    {
        return m_info.state != CKS_RO_PUBLIC_SESSION && m_info.state != CKS_RW_PUBLIC_SESSION;
    }
    bool UserLogin() const override
    {
        return m_info.state == CKS_RO_USER_FUNCTIONS || m_info.state == CKS_RW_USER_FUNCTIONS;
    }
    bool SOLogin() const override { return m_info.state == CKS_RW_SO_FUNCTIONS; }
    // Ends the session's search and operations, ignoring those that are not running.
    void StopAllOperations() override;
    void SetState(CK_STATE state) override { m_info.state = state; }
    CK_STATE GetState() const override { return m_info.state; }

private:
    bool m_registered = false;
};
