#include "api/SlotVector.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/Globals.h"
#include "api/Slot.h"
#include "card/ZETTalk.h"
#include "services/ckExcept.h"

namespace {

constexpr int32_t kListOk = 0;
constexpr int32_t kListBufferTooShort = 4;
constexpr int32_t kListNoReaders = 31;

// The PC/SC reader list (names each ending in a zero byte, then an empty name), or an empty
// list when the service has no readers. ckeGeneralError for any other failure.
std::vector<char> ReaderList()
{
    uint32_t size = 1000;
    std::vector<char> buffer(size);
    int32_t rc = ZETTalkListReaders(buffer.data(), &size);
    while (rc == kListBufferTooShort) {
        buffer.assign(size, '\0');
        rc = ZETTalkListReaders(buffer.data(), &size);
    }
    if (rc == kListNoReaders || (rc == kListOk && size == 0))
        return {};
    if (rc != kListOk)
        throw ckeGeneralError();
    buffer.resize(size);
    return buffer;
}

} // namespace

CSlotVector* CSlotVector::ms_pSlots = nullptr;
std::atomic<CK_SLOT_ID> CSlotVector::ms_slodId{0};
std::atomic<bool> CSlotVector::ms_finalize{false};

CSlotVector::CSlotVector()
{
    m_lock.Init(nullptr, 0);
}

CSlotVector::~CSlotVector() = default;

void CSlotVector::Build()
{
    CSlotListLock hold(*this);
    ms_finalize = false;
    for (CSlot* slot : m_slots)
        slot->SetSeen(false);

    std::vector<char> list = ReaderList();
    if (list.empty()) {
        for (CSlot* slot : m_slots)
            slot->SetDisconnected();
        return;
    }
    PrependKorvelReaderNames(list.data(), static_cast<uint32_t>(list.size()));
    for (size_t at = 0; at < list.size() && list[at] != '\0';) {
        const std::string name(list.data() + at, strnlen(list.data() + at, list.size() - at));
        at += name.size() + 1;
        CSlot* match = nullptr;
        for (CSlot* slot : m_slots)
            if (MatchSlotName(*slot, name)) {
                match = slot;
                break;
            }
        if (match != nullptr) {
            match->SetSeen(true);
            continue;
        }
        // Room first, so that a slot whose listener runs is always in the list.
        m_slots.reserve(m_slots.size() + 1);
        auto slot = std::make_unique<CSlot>();
        try {
            slot->Init(ms_slodId.fetch_add(1), name.c_str());
        } catch (...) {
            // Once appended, the slot's listener runs: it stays in the list, which owns it.
            if (!m_slots.empty() && m_slots.back() == slot.get())
                slot.release();
            throw;
        }
        slot.release(); // Init appended it
    }
    for (CSlot* slot : m_slots)
        if (!slot->Seen())
            slot->SetDisconnected();
}

CSlot* CSlotVector::Get(CK_SLOT_ID id)
{
    for (CSlot* slot : m_slots)
        if (MatchSlotId(*slot, id))
            return slot;
    throw ckeSlotIdInvalid();
}

void CSlotVector::Destruct() noexcept
{
    ms_finalize = true;
    // Every listener is asked first, so that they end side by side rather than one by one.
    for (CSlot* slot : m_slots)
        slot->AskListenerToStop();
    for (CSlot* slot : m_slots)
        slot->JoinStoppedListener();
    try {
        CExclusiveLocker apiLock(g_functionLock);
        CSlotListLock hold(*this);
        for (CSlot* slot : m_slots)
            delete slot;
        m_slots.clear();
    } catch (...) {
        m_slots.clear();
    }
    ms_finalize = false;
}
