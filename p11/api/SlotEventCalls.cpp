// The calls about slots rather than sessions: C_WaitForSlotEvent, which reports a slot whose card
// changed since the last report, and the mechanism list and information of a slot's token.
#include <optional>

#include "api/CallFrame.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "services/OSServices.h"
#include "services/ZetExport.h"
#include "token/IToken.h"
#include "token/RecognitionWait.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;

constexpr unsigned long kScanPauseMs = 100;

const CCallRule kGetMechanismList{"C_GetMechanismList", EApiLock::Shared, ERemap::None,
                                  EOkLine::WithoutBlank};
const CCallRule kGetMechanismInfo{"C_GetMechanismInfo", EApiLock::Shared, ERemap::None,
                                  EOkLine::WithoutBlank};

// One scan of the slot list under g_finalizeLock and the slot-list lock: the first connected slot
// with an unreported event is reported. ckeCryptokiNotInitialized when the library was finalised
// since the wait began.
bool ScanOnce(std::uint64_t version, CK_SLOT_ID* slotId)
{
    CSharedLocker finalizeHold(g_finalizeLock);
    if (!ZetApi::Initialised() || sVersion.load() != version || CSlotVector::ms_pSlots == nullptr)
        throw ckeCryptokiNotInitialized();
    CSlotListLock hold(*CSlotVector::ms_pSlots);
    for (CSlot* slot : *CSlotVector::ms_pSlots) {
        if (!slot->IsConnected())
            continue;
        const uint32_t events = slot->m_eventCount.load();
        if (events != slot->m_reportedEventCount.load()) {
            slot->m_reportedEventCount = events;
            *slotId = slot->Id();
            return true;
        }
    }
    return false;
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    std::uint64_t version = 0;
    {
        CSharedLocker finalizeHold(g_finalizeLock);
        if (g_debuglogger != nullptr)
            *g_debuglogger << *g_loggerpid << "\n==> C_WaitForSlotEvent - Start (flags = 0x"
                           << std::hex << flags << ")";
        if (!ZetApi::Initialised())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        version = sVersion.load();
    }
    if (pSlot == nullptr || pReserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    const bool blocking = (flags & CKF_DONT_BLOCK) == 0;
    try {
        // No lock is held between two scans, so C_Finalize can end the wait.
        while (!ScanOnce(version, pSlot)) {
            if (!blocking)
                throw ckeNoEvent();
            OSServices::sleep(kScanPauseMs);
        }
        return CKR_OK;
    } catch (const ckeOK&) {
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return blocking ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        return blocking ? CKR_CRYPTOKI_NOT_INITIALIZED : e.code;
    } catch (...) {
        return blocking ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_GENERAL_ERROR;
    }
}

// The slot's token after the recognition wait; the caller holds the slot-list lock.
IToken& TokenOfSlot(CK_SLOT_ID slotID)
{
    CSlot* slot = CSlotVector::ms_pSlots->Get(slotID);
    TokenRecognition::WaitWhileRecognising(*slot);
    IToken* token = slot->GetToken();
    if (token == nullptr)
        ThrowNoToken(*slot);
    return *token;
}

} // namespace

ZET_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    try {
        return WaitForSlotEvent(flags, pSlot, pReserved);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

ZET_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount)
{
    return ZetApi::RunCall(
        kGetMechanismList, 0, [&](std::ostream& os) { os << " (slotID = " << slotID << ")"; },
        [&](CCallHolds&, CApiLock&) {
            if (pulCount == nullptr)
                throw ckeArgumentsBad();
            CSlotListLock hold(*CSlotVector::ms_pSlots);
            TokenOfSlot(slotID).GetMechanismList(pMechanismList, pulCount);
        });
}

ZET_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR pInfo)
{
    return ZetApi::RunCall(
        kGetMechanismInfo, 0, [&](std::ostream& os) { os << " (slotID = " << slotID << ")"; },
        [&](CCallHolds&, CApiLock&) {
            if (pInfo == nullptr)
                throw ckeArgumentsBad();
            CSlotListLock hold(*CSlotVector::ms_pSlots);
            TokenOfSlot(slotID).GetMechanismInfo(type, pInfo);
        });
}
