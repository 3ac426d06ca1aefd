#pragma once
// The common frame of a session's crypto operators: whether an operation of the family is under
// way and whether it has become multi-part, the order of calls (Init, single-part or updates then
// final, Finish), the failure rule (every failure but a length answer ends the operation) and the
// PKCS#11 convention for output of variable length.
#include <atomic>

#include "services/ckExcept.h"
#include "services/zetPkcs11.h"

class ISession;
class IToken;

class CCryptoOperator {
public:
    explicit CCryptoOperator(ISession& session);
    CCryptoOperator(const CCryptoOperator&) = delete;
    CCryptoOperator& operator=(const CCryptoOperator&) = delete;
    // Destroying an operator does not end its operation.
    virtual ~CCryptoOperator() = default;

    // Marks the operation active and single-part; ckeOperationActive while one is active.
    virtual void Init();
    // Ends the operation; ckeOperationNotInitialized when none is active.
    virtual void Finish();
    // Marks the operation multi-part.
    virtual void Update();

    bool IsActive() const { return m_active.load() != 0; }
    bool IsUpdated() const { return m_updated; }

protected:
    // The session's token; a session without one is ckeTokenNotPresent.
    IToken& Token() const;

    // Runs the body of a derived class's Init under the failure rule: every ckExcept but
    // ckeOperationActive ends the operation first (a refused second Init leaves the running
    // operation as it was).
    template <class Body>
    void InitFrame(Body&& body)
    {
        try {
            body();
        } catch (const ckExcept& e) {
            if (e.code != ckeOperationActive::kCode)
                FinishQuietly();
            throw;
        }
    }
    // Runs a single-part, update or final step under the failure rule: the operation must be
    // active (checked first, outside the rule), and every ckExcept but ckeOK and
    // ckeBufferTooSmall ends it before it passes on.
    template <class Body>
    void StepFrame(Body&& body)
    {
        if (!IsActive())
            throw ckeOperationNotInitialized();
        try {
            body();
        } catch (const ckExcept& e) {
            if (e.code != ckeOK::kCode && e.code != ckeBufferTooSmall::kCode)
                FinishQuietly();
            throw;
        }
    }
    // The checks of call order: a single-part call after an update, or a final call without one,
    // is ckeFunctionFailed.
    void RequireSinglePart() const;
    void RequireMultiPart() const;

    ISession& m_session;

private:
    void FinishQuietly();

    std::atomic<long> m_active{0}; // 0 idle, 1 active; changed only by the counter steps
    bool m_updated = false;
};

// The output convention of every call that hands back bytes: out null stores the needed length
// and throws ckeOK; a length below it stores the length and throws ckeBufferTooSmall. A null
// length pointer is ckeArgumentsBad.
void CheckOutputRoom(unsigned long needed, const unsigned char* out, unsigned long* outLen);
// Checks the room as above, then copies the len result bytes and stores their number.
void HandBack(const unsigned char* result, unsigned long len, unsigned char* out,
              unsigned long* outLen);
