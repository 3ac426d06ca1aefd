#pragma once
// The exported card-command API: one function per NIMBA card command, and the two functions that
// carry a talker's secure-messaging keys and counter. Each takes the talker handle of the ZETTalk
// functions, then its command's arguments, for a command with response data the reply buffer and
// its length (in the capacity, out the bytes copied), and last the status word SW1 << 8 | SW2.
// Results are TalkResult codes; no exception leaves a function. The declarations are the installed
// C header, shared with C callers.
#include <cstddef>
#include <cstdint>

#include "card/TalkResult.h"
#include "services/ZetExport.h"
#include "zet/nimba_card.h"

// The name the token layer knows the record by.
typedef SelectResponse _SelectEFResponseStruct;
