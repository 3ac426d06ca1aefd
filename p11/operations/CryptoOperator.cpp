// The operator frame: the activity count, the call order and the output convention.
#include "operations/CryptoOperator.h"

#include <cstring>

#include "services/OSServices.h"
#include "token/ISession.h"

CCryptoOperator::CCryptoOperator(ISession& session) : m_session(session) {}

void CCryptoOperator::Init()
{
    try {
        if (OSServices::FetchAndIncrement(&m_active) >= 2)
            throw ckeOperationActive();
        m_updated = false;
    } catch (const ckExcept&) {
        // Step back what this call added; the running operation, if any, stays as it was.
        if (m_active.load() == 0)
            throw ckeFunctionFailed();
        OSServices::FetchAndDecrement(&m_active);
        throw;
    }
}

void CCryptoOperator::Finish()
{
    if (m_active.load() == 0)
        throw ckeOperationNotInitialized();
    OSServices::FetchAndDecrement(&m_active);
}

void CCryptoOperator::Update()
{
    m_updated = true;
}

IToken& CCryptoOperator::Token() const
{
    IToken* token = m_session.GetToken();
    if (token == nullptr)
        throw ckeTokenNotPresent();
    return *token;
}

void CCryptoOperator::RequireSinglePart() const
{
    if (m_updated)
        throw ckeFunctionFailed();
}

void CCryptoOperator::RequireMultiPart() const
{
    if (!m_updated)
        throw ckeFunctionFailed();
}

void CCryptoOperator::FinishQuietly()
{
    try {
        Finish();
    } catch (...) {
        // The failure that ends the operation is the one the caller sees.
    }
}

void CheckOutputRoom(unsigned long needed, const unsigned char* out, unsigned long* outLen)
{
    if (outLen == nullptr)
        throw ckeArgumentsBad();
    if (out == nullptr) {
        *outLen = needed;
        throw ckeOK();
    }
    if (*outLen < needed) {
        *outLen = needed;
        throw ckeBufferTooSmall();
    }
}

void HandBack(const unsigned char* result, unsigned long len, unsigned char* out,
              unsigned long* outLen)
{
    CheckOutputRoom(len, out, outLen);
    if (len != 0)
        std::memmove(out, result, len);
    *outLen = len;
}
