#pragma once
// The exported reader API (ZETTalk...): its declarations are the installed C header, so the
// library and its C callers share one list.
#include "services/ZetExport.h"
#include "zet/zet_talk.h"

namespace NIMBALib {

// Not exported: ends the talker's wait for card events in progress from another thread (the
// wait answers a quiet time-out, kTalkWaitForCardEventTimeout). True when a wait was in
// progress. A wait that is only about to start can miss it: call again until the waiting
// thread has moved on.
bool CancelCardEventWait(void* handle) noexcept;

} // namespace NIMBALib
