/*
 * Builds a session with its finder and seven operators, ties it to a slot's token, and takes it
 * apart again. The constructor enters the session's object collection in the process-wide set,
 * Init then hands the session to the token, and the destructor undoes both registrations before it
 * frees the operators. Other calls reach an operator through the accessors, which throw instead of
 * returning a null. The handle list is shared with the session calls, so a session may only be
 * destroyed while g_functionLock is held exclusively.
 */
#include "api/Session.h"

#include <algorithm>

#include "api/Globals.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "objects/HandleCollection.h"
#include "operations/Decryptor.h"
#include "operations/Digester.h"
#include "operations/Encryptor.h"
#include "operations/Finder.h"
#include "operations/Signer.h"
#include "operations/Verifier.h"
#include "services/ckExcept.h"
#include "token/IToken.h"
#include "token/RecognitionWait.h"

namespace {

// The session keeps ownership; the reference is good only as long as the session is held.
template <class Operator>
Operator& Present(const std::unique_ptr<Operator>& op)
{
    if (!op)
        throw ckeGeneralError();
    return *op;
}

// Ends one operator's operation; one that is not running is no failure.
template <class Operator>
void Stop(Operator& op)
{
    // Only "not running" is swallowed. A card or token error from Finish passes through to the
    // caller.
    try {
        op.Finish();
    } catch (const ckeOperationNotInitialized&) {
    }
}

} // namespace

CSession::CSession()
    : m_finder(std::make_unique<CFinder>(*this)), m_decryptor(std::make_unique<CDecryptor>(*this)),
      m_encryptor(std::make_unique<CEncryptor>(*this)), m_signer(std::make_unique<CSigner>(*this)),
      m_signRecover(std::make_unique<CSignRecover>(*this)),
      m_verifier(std::make_unique<CVerifier>(*this)),
      m_verifyRecover(std::make_unique<CVerifyRecover>(*this)),
      m_digester(std::make_unique<CDigester>(*this))
{
    CSuperCollection::ms_pCollections->AddHandleCollection(&m_objects);
    m_registered = true;
}

CSession::~CSession()
{
    if (m_registered && CSuperCollection::ms_pCollections != nullptr) {
        // A destructor is implicitly noexcept, so an exception leaving it would end the process.
        try {
            CSuperCollection::ms_pCollections->RemoveHandleCollection(&m_objects);
        } catch (...) {
        }
    }
    // The token counts one signing operation at a time; a session that ends while it signs
    // must not keep that count for the rest of the token's life.
    if (m_signer && m_signer->IsActive() && m_pToken != nullptr) {
        try {
            m_signer->Finish();
        } catch (...) {
        }
    }
    // The handle list is changed only under g_functionLock held exclusively, which every way of
    // ending a session holds (closing, a token rebuild, the shut-down).
    const CK_SESSION_HANDLE handle = GetHandle();
    // A session whose Init failed may still have handle 0 and has nothing to take out. Otherwise,
    // with handle 5 in {4, 5, 6}, remove moves 6 forward and erase cuts the tail, leaving {4, 6}.
    if (s_sessionHandles != nullptr && handle != 0)
        s_sessionHandles->erase(
            std::remove(s_sessionHandles->begin(), s_sessionHandles->end(), handle),
            s_sessionHandles->end());
    m_finder.reset();
    m_digester.reset();
    m_verifier.reset();
    m_verifyRecover.reset();
    m_signer.reset();
    m_signRecover.reset();
    m_encryptor.reset();
    m_decryptor.reset();
}

CSession& CSession::Of(ISession* session)
{
    // dynamic_cast gives null for a null pointer as well as for another session class, so both end
    // in the same error.
    auto* own = dynamic_cast<CSession*>(session);
    if (own == nullptr)
        throw ckeSessionHandleInvalid();
    return *own;
}

void CSession::Init(CK_SLOT_ID slotId, CK_FLAGS flags)
{
    CSlot* slot = CSlotVector::ms_pSlots->Get(slotId);
    TokenRecognition::WaitWhileRecognising(*slot);
    // Read only after the wait, since recognition may still be settling which token the slot has.
    IToken* token = slot->GetToken();
    if (token == nullptr)
        ThrowNoToken(*slot);
    token->AddSession(this, flags);
}

void CSession::StopAllOperations()
{
    {
        // The inner scope drops the search lock before the other operators are stopped.
        CFinderUse finder(*this);
        Stop(*finder);
    }
    Stop(Digester());
    Stop(Verifier());
    Stop(VerifyRecover());
    Stop(Signer());
    Stop(SignRecover());
    Stop(Encryptor());
    Stop(Decryptor());
}

// Takes no lock itself; code that walks or changes the search goes through CFinderUse.
CFinder& CSession::Finder() const
{
    return Present(m_finder);
}

CEncryptor& CSession::Encryptor() const
{
    return Present(m_encryptor);
}

CDecryptor& CSession::Decryptor() const
{
    return Present(m_decryptor);
}

CDigester& CSession::Digester() const
{
    return Present(m_digester);
}

CSigner& CSession::Signer() const
{
    return Present(m_signer);
}

CSignRecover& CSession::SignRecover() const
{
    return Present(m_signRecover);
}

CVerifier& CSession::Verifier() const
{
    return Present(m_verifier);
}

CVerifyRecover& CSession::VerifyRecover() const
{
    return Present(m_verifyRecover);
}
