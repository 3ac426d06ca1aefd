#pragma once
// Helpers shared by the layer's sources.
#include "zetControlCodes.h"

#include <cstring>
#include <exception>
#include <string>

namespace PkcsLayerInternal {

// Read-write serial sessions, no notification.
const CK_FLAGS kSessionFlags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
// Room of every slot array.
const CK_ULONG kMaxSlots = 100;
const size_t kReaderNameRoom = 100;
// SCARD_E_CANCELLED, which a selection dialog may answer like its own cancel.
const long kSelectionCancelled = 0x8010006EL;
// Room of the administrator card's answer and of the copies made for the unlock.
const unsigned int kResponseRoom = 20;
const unsigned int kCopyRoom = 17;

// Thrown when the library or one of its calls is missing; every operation catches it.
struct LayerError : std::exception {};

CK_FUNCTION_LIST& Functions(CK_FUNCTION_LIST* list);
bool IsCancel(CK_RV rv);

// The slot description without its trailing blanks (an all-blank description gives "").
inline std::string TrimmedDescription(const CK_SLOT_INFO& info)
{
    size_t len = sizeof info.slotDescription;
    while (len > 0 && info.slotDescription[len - 1] == ' ')
        --len;
    return std::string(reinterpret_cast<const char*>(info.slotDescription), len);
}

} // namespace PkcsLayerInternal
