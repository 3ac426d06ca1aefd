#include "api/Session.h"

#include <algorithm>

#include "api/Globals.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "objects/HandleCollection.h"
#include "services/ckExcept.h"
#include "token/IToken.h"
#include "token/RecognitionWait.h"

CSession::CSession()
{
    CSuperCollection::ms_pCollections->AddHandleCollection(&m_objects);
    m_registered = true;
}

CSession::~CSession()
{
    if (m_registered && CSuperCollection::ms_pCollections != nullptr) {
        try {
            CSuperCollection::ms_pCollections->RemoveHandleCollection(&m_objects);
        } catch (...) {
        }
    }
    // The handle list is changed only under g_functionLock held exclusively, which every way of
    // ending a session holds (closing, a token rebuild, the shut-down).
    const CK_SESSION_HANDLE handle = GetHandle();
    if (s_sessionHandles != nullptr && handle != 0)
        s_sessionHandles->erase(
            std::remove(s_sessionHandles->begin(), s_sessionHandles->end(), handle),
            s_sessionHandles->end());
}

void CSession::Init(CK_SLOT_ID slotId, CK_FLAGS flags)
{
    CSlot* slot = CSlotVector::ms_pSlots->Get(slotId);
    TokenRecognition::WaitWhileRecognising(*slot);
    IToken* token = slot->GetToken();
    if (token == nullptr)
        throw ckeTokenNotRecognized();
    token->AddSession(this, flags);
}

void CSession::StopAllOperations() {}
