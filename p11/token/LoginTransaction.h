#pragma once
// The card transaction of the login and logout operations. It opens with the card token's
// verified transaction (BeginTokenTransaction(true, true)); when opening fails while someone is
// logged in, the card transaction is ended unverified before the failure passes on. Close ends
// it with the logged-in role's PIN cleared on the card; a transaction that a failure leaves open
// is ended the same way by Abandon or the destructor, whose own failure gives way to the one
// already on its way. The caller holds the token lock.
#include "token/BaseToken.h"

class CLoginTransaction {
public:
    explicit CLoginTransaction(CBaseToken& token, bool openNow = true) : m_token(token)
    {
        if (openNow)
            Open();
    }
    ~CLoginTransaction() { Abandon(); }
    CLoginTransaction(const CLoginTransaction&) = delete;
    CLoginTransaction& operator=(const CLoginTransaction&) = delete;

    void Open()
    {
        try {
            m_token.BeginTokenTransaction(true, true);
        } catch (...) {
            const unsigned long state = m_token.LoginUser();
            if (state == TOKEN_LOGIN_SO || state == TOKEN_LOGIN_USER) {
                try {
                    m_token.EndTokenTransaction(false);
                } catch (...) {
                }
            }
            throw;
        }
        m_open = true;
    }
    void Close()
    {
        if (!m_open)
            return;
        m_open = false;
        m_token.EndTokenTransaction(true);
    }
    void Abandon()
    {
        if (!m_open)
            return;
        m_open = false;
        try {
            m_token.EndTokenTransaction(true);
        } catch (...) {
        }
    }
    bool IsOpen() const { return m_open; }

private:
    CBaseToken& m_token;
    bool m_open = false;
};

// The token lock for the length of a scope, taken after the session collection (shared): the
// lock order of the token is the session collection before the token lock, and the logins set
// the session states while they hold the token lock.
class CLoginLocks {
public:
    explicit CLoginLocks(CBaseToken& token)
        : m_sessions(token.SessionCollection()), m_token(static_cast<CLockable&>(token))
    {}

private:
    CSharedLocker m_sessions;
    CLocker m_token;
};
