// The slot and token information calls: C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo, and the
// supported-card list (C_GetSupportedCards, CheckIfATRSupported) that needs no initialisation.
#include <cstring>
#include <optional>
#include <vector>

#include "api/CallFrame.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "services/EnvServices.h"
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

// The call takes g_functionLock itself because it needs it exclusively, and only while the slot
// list is rebuilt.
const CCallRule kGetSlotList{"C_GetSlotList", EApiLock::TakenByCall, ERemap::None,
                             EOkLine::WithoutBlank};
const CCallRule kGetSlotInfo{"C_GetSlotInfo", EApiLock::None, ERemap::None, EOkLine::WithoutBlank};
// Shared, because the call uses the token itself: the listener needs g_functionLock exclusively to
// replace it.
const CCallRule kGetTokenInfo{"C_GetTokenInfo", EApiLock::Shared, ERemap::None,
                              EOkLine::WithoutBlank};

// The wait of the calls that run without g_functionLock: they look at the slot's own fields only
// (a card present, its token being built or checked), never at the token, which the listener
// may be replacing meanwhile. Bounded like every recognition wait.
void WaitWhileSlotRecognises(const CSlot& slot)
{
    unsigned long waited = 0;
    // Both fields are read again on each pass, so pulling the card ends the wait as surely as
    // finished recognition does. An empty slot returns at once.
    while (slot.TokenPresent() && slot.InRecognition()) {
        // Tested before the sleep, so a slot that stays in recognition ends in
        // ckeTokenNotRecognized once the counted steps reach the limit. Only sleep time is
        // counted, so the real wait can be a little longer.
        if (waited >= TokenRecognition::kWaitLimitMs)
            throw ckeTokenNotRecognized();
        OSServices::sleep(TokenRecognition::kWaitStepMs);
        waited += TokenRecognition::kWaitStepMs;
    }
}

void TraceText(const char* text)
{
    ZetApi::Trace(text);
}

} // namespace

ZET_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                               CK_ULONG_PTR pulCount)
{
    return ZetApi::RunCall(
        kGetSlotList, 0,
        [&](std::ostream& os) {
            os << " tokenPresent = " << static_cast<int>(tokenPresent) << "\n";
        },
        [&](CCallHolds&, CApiLock& apiLock) {
            if (pulCount == nullptr)
                throw ckeArgumentsBad();
            // Build changes the slot list and can create slots with their tokens, hence the
            // exclusive lock.
            apiLock.Take(EApiLock::Exclusive);
            CSlotVector::ms_pSlots->Build();
            // Released before the waits below: a listener needs this lock exclusively to replace
            // its token, so holding it here would stall the very recognition being waited for.
            apiLock.Release();

            CK_ULONG count = 0;
            bool tooSmall = false;
            {
                CSlotListLock hold(*CSlotVector::ms_pSlots);
                for (CSlot* slot : *CSlotVector::ms_pSlots) {
                    // Slots of vanished readers stay in the vector, marked disconnected, so they
                    // must be skipped here.
                    if (!slot->IsConnected())
                        continue;
                    if (tokenPresent != CK_FALSE) {
                        // A busy slot is left out rather than waited for, as another process may
                        // hold its card for long.
                        if (!slot->TokenPresent() || slot->Busy())
                            continue;
                        WaitWhileSlotRecognises(*slot);
                        // The card may have been removed during the wait.
                        if (!slot->TokenPresent())
                            continue;
                    }
                    // Counting goes on after the caller's array is full, so that the needed size
                    // can be reported. With three matching slots and *pulCount 2, two ids are
                    // written, the third sets tooSmall, and the call ends with *pulCount 3 and
                    // ckeBufferTooSmall.
                    ++count;
                    if (pSlotList == nullptr || tooSmall)
                        continue;
                    if (count <= *pulCount)
                        pSlotList[count - 1] = slot->Id();
                    else
                        tooSmall = true;
                }
            }
            const CK_ULONG room = *pulCount;
            *pulCount = count;
            if (tooSmall)
                throw ckeBufferTooSmall();
            // A size query ends here through ckeOK, before the loop below would read the null
            // pSlotList.
            if (pSlotList == nullptr) {
                if (g_logger != nullptr)
                    *g_logger << *g_loggerpid << " found " << count << " slots" << std::flush;
                throw ckeOK();
            }
            (void)room;
            for (CK_ULONG i = 0; i < count; ++i)
                if (g_logger != nullptr)
                    *g_logger << *g_loggerpid << " pSlotList[" << i << "] = " << pSlotList[i]
                              << std::flush;
        });
}

ZET_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return ZetApi::RunCall(
        kGetSlotInfo, 0, [&](std::ostream& os) { os << " (slotId = " << slotID << ")"; },
        [&](CCallHolds&, CApiLock&) {
            if (pInfo == nullptr)
                throw ckeArgumentsBad();
            // Held until the slot has been read: CSlotVector::Destruct deletes slots under this
            // same lock, so the pointer from Get stays valid.
            CSlotListLock hold(*CSlotVector::ms_pSlots);
            CSlot* slot = CSlotVector::ms_pSlots->Get(slotID);
            WaitWhileSlotRecognises(*slot);
            *pInfo = slot->Info();
        });
}

ZET_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return ZetApi::RunCall(
        kGetTokenInfo, 0, [&](std::ostream& os) { os << " (slotId = " << slotID << ")"; },
        [&](CCallHolds&, CApiLock&) {
            if (pInfo == nullptr)
                throw ckeArgumentsBad();
            CSlotListLock hold(*CSlotVector::ms_pSlots);
            CSlot* slot = CSlotVector::ms_pSlots->Get(slotID);
            // The token is fetched only after this wait, since a pointer taken earlier could be to
            // one that recognition replaces.
            TokenRecognition::WaitWhileRecognising(*slot);
            IToken* token = slot->GetToken();
            // ThrowNoToken does not return, so the token is not null below. It also tells a busy
            // slot from an unrecognised card.
            if (token == nullptr)
                ThrowNoToken(*slot);
            token->GetInfo(pInfo);
        });
}

namespace {

// Names compare as unsigned bytes up to their zero, never past the field.
int CompareNames(const SupportedCard& a, const SupportedCard& b)
{
    for (size_t i = 0; i < sizeof a.name; ++i) {
        const auto x = static_cast<unsigned char>(a.name[i]);
        const auto y = static_cast<unsigned char>(b.name[i]);
        if (x != y)
            return x < y ? -1 : 1;
        // Both names end here. A name that is a prefix of another sorts first: "AB" against "ABC"
        // differs at index 2, where 0 is below 'C', giving -1.
        if (x == 0)
            return 0;
    }
    // Two names that fill the whole field without a zero and match in every byte are equal.
    return 0;
}

CK_RV SupportedCards(SupportedCard* cards, CK_ULONG* count)
{
    {
        // Held for the trace line only; the query and the sort run without it.
        CSharedLocker hold(g_finalizeLock);
        TraceText("\n==> C_GetSupportedCards - Start ");
    }
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    OSServices::GetAllSupportedCards(cards, count);
    // With cards null only the count is returned, as the platform layer gave it. Duplicates are
    // not taken out of it, so it can exceed the count of a later call that fills the array.
    if (cards != nullptr && *count != 0) {
        // Sorting a copy lets the result be written back over cards. Both loops start at 0, yet
        // the order comes out ascending: B, C, A becomes C, B, A after the first outer pass, then
        // B, C, A, then A, B, C.
        std::vector<SupportedCard> copy(cards, cards + *count);
        // The exchange sort of the record list: ascending names.
        for (size_t i = 0; i < copy.size(); ++i)
            for (size_t j = 0; j < copy.size(); ++j)
                if (CompareNames(copy[i], copy[j]) < 0)
                    std::swap(copy[i], copy[j]);
        // Equal names are neighbours after the sort, so comparing with the previous entry finds
        // every duplicate. A, A, B gives kept 2 with A and B at the front of cards; entries from
        // kept onwards keep their old contents.
        size_t kept = 0;
        for (size_t i = 0; i < copy.size(); ++i)
            if (i == 0 || CompareNames(copy[i], copy[i - 1]) != 0)
                cards[kept++] = copy[i];
        *count = kept;
    }
    {
        CSharedLocker hold(g_finalizeLock);
        TraceText("<== C_GetSupportedCards - End\n");
    }
    return CKR_OK;
}

} // namespace

ZET_EXPORT CK_RV C_GetSupportedCards(SupportedCard* cards, CK_ULONG* count)
{
    try {
        // Exceptions become return codes here, as this call does not go through RunCall; the
        // vector copy in SupportedCards, for one, can throw std::bad_alloc.
        return SupportedCards(cards, count);
    } catch (const ckeOK&) {
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        return e.code;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Asks the platform layer whether a card's ATR is supported; exported under its C++ name.
__attribute__((visibility("default"))) void
CheckIfATRSupported(unsigned char* atr, unsigned long length, char* text, unsigned char* bytes)
{
    // A normal return means the ATR is supported. The refusal reaches the caller as a C++
    // exception, not as a CK_RV.
    if (!OSServices::CheckIfATRSupported(atr, length, text, bytes))
        throw ckeTokenNotRecognized();
}
