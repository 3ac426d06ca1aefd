#pragma once
// The per-reader shared block's lock around one step on a token: processes that share the reader
// keep their object directories and counters in step under it. A slot without the block (a
// token being built) runs the step unlocked.
#include "token/ISharedMemory.h"
#include "token/ISlot.h"
#include "token/IToken.h"

template <typename F>
auto UnderReaderLock(IToken& token, F step) -> decltype(step())
{
    ISharedMemory* block = token.Slot().SharedMemory();
    if (block == nullptr)
        return step();
    CLocker hold(block);
    return step();
}

// One card transaction of a token, ended when the scope ends (also on a failure); End ends it
// earlier.
class CTokenTransaction {
public:
    CTokenTransaction(IToken& token, bool verify, bool checkExpiry)
        : m_token(token), m_verify(verify)
    {
        m_token.BeginTransaction(nullptr, verify, checkExpiry);
    }
    ~CTokenTransaction()
    {
        if (m_open) {
            try {
                m_token.EndTransaction(nullptr, m_verify);
            } catch (...) {
                // An end reached while an error passes is not reported over it.
            }
        }
    }
    CTokenTransaction(const CTokenTransaction&) = delete;
    CTokenTransaction& operator=(const CTokenTransaction&) = delete;

    void End()
    {
        m_open = false;
        m_token.EndTransaction(nullptr, m_verify);
    }

private:
    IToken& m_token;
    bool m_verify;
    bool m_open = true;
};
