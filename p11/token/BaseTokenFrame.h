#pragma once
// The card frames of the token's own operations: a read frame (BeginTransaction(null, false,
// true) ... EndTransaction(null, false)) or a write frame (BeginTransaction(null, true, true) ...
// EndTransaction(null, true), which re-verifies the PIN of the current login first). The frame
// opens in the constructor; End closes it and passes the failure of the closing on; a frame that
// is left without End (a failure inside it) is closed by the destructor, whose own failure then
// gives way to the one already on its way.
#include "token/IToken.h"

class CTokenFrame {
public:
    enum EKind { READ, WRITE };

    CTokenFrame(IToken& token, EKind kind) : m_token(token), m_write(kind == WRITE)
    {
        m_token.BeginTransaction(nullptr, m_write, true);
    }
    ~CTokenFrame()
    {
        if (!m_open)
            return;
        try {
            m_token.EndTransaction(nullptr, m_write);
        } catch (...) {
        }
    }
    CTokenFrame(const CTokenFrame&) = delete;
    CTokenFrame& operator=(const CTokenFrame&) = delete;

    void End()
    {
        m_open = false;
        m_token.EndTransaction(nullptr, m_write);
    }

private:
    IToken& m_token;
    bool m_write;
    bool m_open = true;
};
