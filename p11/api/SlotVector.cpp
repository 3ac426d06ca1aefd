#include "api/SlotVector.h"

#include "services/ckExcept.h"
#include "token/ISlot.h"

CSlotVector* CSlotVector::ms_pSlots = nullptr;

CSlotVector::CSlotVector()
{
    m_lock.Init(nullptr, 0);
}

CSlotVector::~CSlotVector() = default;

void CSlotVector::Build() {}

ISlot* CSlotVector::Get(CK_SLOT_ID id)
{
    for (ISlot* slot : m_slots)
        if (slot->Id() == id)
            return slot;
    throw ckeSlotIdInvalid();
}

void CSlotVector::Destruct() noexcept
{
    m_slots.clear();
}
