#pragma once
// The session behind a PKCS#11 session handle. C_OpenSession makes it and has the slot's token
// register it (the token's session collection then owns it and gives it its handle); every call
// with a session handle resolves it with ISession::GetSession.
//
// A session runs one search and one operation of each kind at a time: it owns one finder and one
// operator per kind of operation, made with the session.
#include <memory>
#include <mutex>

#include "token/ISession.h"

class CFinder;
class CEncryptor;
class CDecryptor;
class CDigester;
class CSigner;
class CSignRecover;
class CVerifier;
class CVerifyRecover;

class CSession : public ISession {
public:
    // Makes the finder and the operators, then registers the session's own object collection
    // in the handle space.
    CSession();
    // Takes the collection out of the handle space again, and the session's handle out of the
    // handles C_OpenSession gave out, whichever way the session ends. A signing operation still
    // running gives the token's signing bracket back, so that the token's other sessions can sign.
    ~CSession() override;
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // The CSession behind a session of a lookup; anything else is ckeSessionHandleInvalid.
    static CSession& Of(ISession* session);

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
    // Ends the search, then the digest, verify, verify-recover, sign, sign-recover, encrypt and
    // decrypt operations, ignoring those that are not running; any other failure ends the call
    // and leaves the operators after it as they are.
    void StopAllOperations() override;
    void SetState(CK_STATE state) override { m_info.state = state; }
    CK_STATE GetState() const override { return m_info.state; }

    // The session's operators; ckeGeneralError when the session has none.
    CFinder& Finder() const;
    CEncryptor& Encryptor() const;
    CDecryptor& Decryptor() const;
    CDigester& Digester() const;
    CSigner& Signer() const;
    CSignRecover& SignRecover() const;
    CVerifier& Verifier() const;
    CVerifyRecover& VerifyRecover() const;

    // The finder with the session's search lock held for the length of a scope: two threads on
    // one session's search (the calls that read a search share the API lock) take its list and
    // cursor one at a time.
    class CFinderUse {
    public:
        explicit CFinderUse(CSession& session)
            : m_hold(session.m_finderLock), m_finder(session.Finder())
        {}
        CFinder* operator->() const { return &m_finder; }
        CFinder& operator*() const { return m_finder; }

    private:
        std::lock_guard<std::mutex> m_hold;
        CFinder& m_finder;
    };

private:
    std::unique_ptr<CFinder> m_finder;
    std::unique_ptr<CDecryptor> m_decryptor;
    std::unique_ptr<CEncryptor> m_encryptor;
    std::unique_ptr<CSigner> m_signer;
    std::unique_ptr<CSignRecover> m_signRecover;
    std::unique_ptr<CVerifier> m_verifier;
    std::unique_ptr<CVerifyRecover> m_verifyRecover;
    std::unique_ptr<CDigester> m_digester;
    std::mutex m_finderLock;
    bool m_registered = false;
};
