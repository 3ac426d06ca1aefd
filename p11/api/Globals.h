#pragma once
// The process-wide state of the PKCS#11 front end. Nothing here is shared between processes.
//
//   g_finalizeLock   held shared by every framed call for its whole length, exclusively by
//                    C_Initialize and C_Finalize (so C_Finalize waits for the calls in flight);
//   sInitCount       initialisations in force: 0 not initialised, 1 initialised;
//   sVersion         generation: raised by every (re)initialising C_Initialize and every
//                    C_Finalize; a waiting C_WaitForSlotEvent ends when it moves;
//   g_curPID         the process that initialised the library (g_curPIDInit: it holds a value);
//   g_functionLock   the API lock (exclusive for calls that change sessions, logins or objects,
//                    shared for calls that only use them); made by C_Initialize;
//   s_sessionHandles the handles C_OpenSession gave out.
// The loggers (services/Logger.h), the handle space (CSuperCollection::ms_pCollections), the slot
// list (CSlotVector::ms_pSlots) and the attribute table (IPKCSObject::ms_valueSet) complete it.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "services/Lockable.h"
#include "services/zetPkcs11.h"

extern FunctionLock g_finalizeLock;
extern std::atomic<long> sInitCount;
extern std::atomic<std::uint64_t> sVersion;
extern pid_t g_curPID;
extern bool g_curPIDInit;
extern FunctionLock* g_functionLock;
extern std::vector<CK_SESSION_HANDLE>* s_sessionHandles;
// Set by C_StartUsingMemoryCacheCounter, cleared by C_EndUsingMemoryCacheCounter; every token a
// slot builds is checked with it.
extern std::atomic<bool> g_useMemoryCacheCounter;
// Set in the child of a fork when the parent had the library initialised: the slots, handles
// and sessions the child inherited are the parent's. Until the child's own C_Initialize every
// call there but C_Initialize and C_GetFunctionList answers CKR_CRYPTOKI_NOT_INITIALIZED, and its
// C_Finalize forgets that state without a PC/SC call.
extern std::atomic<bool> g_inheritedState;

namespace ZetApi {

// The library is initialised in this process (and not merely inherited through a fork).
inline bool Initialised()
{
    return sInitCount.load() != 0 && !g_inheritedState.load();
}

// The library's globals, made by the first C_Initialize of a process in this order: the three
// loggers, the handle space, g_functionLock, the session handles, the slot list, the attribute
// table. Throws std::bad_alloc (or a ckExcept of a constructor) with nothing left made.
void CreateGlobals();
// Deletes them in the same order, each only when present, and sets each pointer to null.
void DeleteGlobals() noexcept;

} // namespace ZetApi
