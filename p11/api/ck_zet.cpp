// Start-up and shut-down of the library in a process (C_Initialize, C_Finalize), what it says
// of itself (C_GetInfo), and the new-handler.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "api/CallFrame.h"
#include "api/SlotVector.h"
#include "api/VendorCalls.h"
#include "objects/HandleCollection.h"
#include "services/OSServices.h"
#include "services/ZetExport.h"

namespace {

constexpr unsigned long kMaxInitializeDelay = 20000; // ms

void TraceLine(const char* text)
{
    ZetApi::Trace(text);
}

// Checks of CK_C_INITIALIZE_ARGS, in their order; the supplied mutex functions are never called,
// the library always uses its own locks.
void CheckInitializeArguments(const CK_C_INITIALIZE_ARGS* args)
{
    if (args == nullptr)
        return;
    if (args->pReserved != nullptr) {
        TraceLine("\n C_Initialize - CKR_ARGUMENTS_BAD");
        throw ckeArgumentsBad();
    }
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (g_debuglogger != nullptr)
        *g_debuglogger << *g_loggerpid << "\n C_Initialize - nullCount";
    if (given != 0 && given != 4) {
        TraceLine("\n C_Initialize - CKR_ARGUMENTS_BAD2");
        throw ckeArgumentsBad();
    }
    if ((args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) != 0) {
        TraceLine("\n C_Initialize - CKR_NEED_TO_CREATE_THREADS");
        throw ckeNeedToCreateThreads();
    }
    if ((args->flags & CKF_OS_LOCKING_OK) == 0 && given == 4) {
        TraceLine("\n C_Initialize - CKR_CANT_LOCK");
        throw ckeCantLock();
    }
}

// What C_Finalize takes down: the slots (listeners joined, tokens deleted), then, when no
// initialisation is left, the globals.
void TearDown() noexcept
{
    if (CSlotVector::ms_pSlots != nullptr)
        CSlotVector::ms_pSlots->Destruct();
    if (OSServices::FetchAndDecrement(&sInitCount) == 0)
        ZetApi::DeleteGlobals();
}

// This process did not initialise the library: it is a child of a fork of a process that did.
bool InheritedThroughFork()
{
    return g_inheritedState.load() || (g_curPIDInit && getpid() != g_curPID);
}

// A child of a fork inherited an initialised library: the parent's slots, handle collections and
// session handles are not its own. They are forgotten, not deleted (the parent's listener
// threads do not exist here and its PC/SC handles are not usable): no PC/SC call, no join.
void ForgetInheritedState()
{
    if (CSlotVector::ms_pSlots != nullptr)
        CSlotVector::ms_pSlots->clear();
    if (CSuperCollection::ms_pCollections != nullptr)
        CSuperCollection::ms_pCollections->Clear();
    if (s_sessionHandles != nullptr)
        s_sessionHandles->clear();
}

void DropInheritedState()
{
    TraceLine("\n C_Initialize - different PID - finalizing");
    ForgetInheritedState();
    g_inheritedState = false;
}

CK_RV InitializeLocked(CK_VOID_PTR pInitArgs)
{
    if (OSServices::FetchAndIncrement(&sInitCount) >= 2) {
        OSServices::FetchAndDecrement(&sInitCount);
        if (!g_curPIDInit) {
            TraceLine("\n<== C_Initialize - CKR_CRYPTOKI_ALREADY_INITIALIZED (2)\n");
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        }
        if (!InheritedThroughFork()) {
            TraceLine("\n<== C_Initialize - CKR_CRYPTOKI_ALREADY_INITIALIZED (1)\n");
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        }
        try {
            DropInheritedState();
        } catch (const std::bad_alloc&) {
            return CKR_HOST_MEMORY;
        } catch (const ckExcept& e) {
            return e.code;
        } catch (...) {
            return CKR_GENERAL_ERROR;
        }
    } else {
        try {
            ZetApi::CreateGlobals();
        } catch (...) {
            OSServices::FetchAndDecrement(&sInitCount);
            return CKR_HOST_MEMORY;
        }
    }

    g_curPID = getpid();
    g_curPIDInit = true;
    sVersion.fetch_add(1);
    // The application's new-handler stays: a failed allocation throws std::bad_alloc anyway,
    // which every call answers with CKR_HOST_MEMORY.

    try {
        CheckInitializeArguments(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
        {
            CExclusiveLocker apiLock(g_functionLock);
            TraceLine("\n C_Initialize - before Build");
            CSlotVector::ms_pSlots->Build();
            TraceLine("\n C_Initialize - after Build");
        }
        TraceLine("<== C_Initialize - End\n");
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        TearDown();
        return CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        TearDown();
        return e.code;
    } catch (...) {
        TearDown();
        return CKR_GENERAL_ERROR;
    }
}

void CopyBlankPadded(CK_UTF8CHAR* field, size_t size, const char* text)
{
    const size_t length = std::min(size, std::strlen(text));
    std::memset(field, ' ', size);
    std::memcpy(field, text, length);
}

const ZetApi::CCallRule kGetInfo{"C_GetInfo", ZetApi::EApiLock::None, ZetApi::ERemap::None,
                                 ZetApi::EOkLine::WithoutBlank};

} // namespace

namespace ZetApi {

void newHandler()
{
    throw std::bad_alloc();
}

} // namespace ZetApi

ZET_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    try {
        {
            // The trace log exists only in a process that initialised before.
            CSharedLocker hold(g_finalizeLock);
            TraceLine("\n==> C_Initialize - Start");
        }
        const unsigned long delay = OSServices::GetInitializeDelayRegistryValue();
        if (delay != 0)
            OSServices::sleep(std::min(delay, kMaxInitializeDelay));
        CExclusiveLocker hold(g_finalizeLock);
        return InitializeLocked(pInitArgs);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        return e.code;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

ZET_EXPORT CK_RV C_Finalize(CK_VOID_PTR /*pReserved: not examined*/)
{
    try {
        {
            CSharedLocker hold(g_finalizeLock);
            TraceLine("\n==> C_Finalize - Start");
        }
        CExclusiveLocker hold(g_finalizeLock);
        sVersion.fetch_add(1);
        if (sInitCount.load() == 0)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (InheritedThroughFork()) {
            // Not this process's library: what it inherited is forgotten, nothing of the
            // parent's is touched (its listeners do not run here, and a PC/SC call could wait
            // for a lock a thread of the parent held at the fork). The library stays as it was
            // after the fork: not initialised here, ready for this process's own C_Initialize.
            TraceLine("\n C_Finalize - different PID - not initialised here");
            ForgetInheritedState();
            g_inheritedState = true;
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // Token libraries that got the loggers from GetTheLib let go of them before they go.
        ZetApi::ReleaseTokenLibraryGlobals();
        TearDown();
        TraceLine("<== C_Finalize - End\n");
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        return e.code;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

ZET_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return ZetApi::RunCall(kGetInfo, 0, ZetApi::NoArguments,
                           [&](ZetApi::CCallHolds&, ZetApi::CApiLock&) {
                               if (pInfo == nullptr)
                                   throw ckeArgumentsBad();
                               CK_INFO info{};
                               info.cryptokiVersion.major = 2;
                               info.cryptokiVersion.minor = 20;
                               CopyBlankPadded(info.manufacturerID, sizeof info.manufacturerID,
                                               "Korvel Smartcard Solutions");
                               info.flags = 0;
                               CopyBlankPadded(info.libraryDescription,
                                               sizeof info.libraryDescription, "ZET Cryptoki");
                               info.libraryVersion.major = 3;
                               info.libraryVersion.minor = 1;
                               *pInfo = info;
                           });
}
