#include "api/Globals.h"

#include <pthread.h>

#include <memory>

#include "api/SlotVector.h"
#include "objects/AttributeValueSet.h"
#include "objects/HandleCollection.h"
#include "objects/PKCSObject.h"
#include "services/Logger.h"
#include "services/PthreadHold.h"

FunctionLock g_finalizeLock;
std::atomic<long> sInitCount{0};
std::atomic<std::uint64_t> sVersion{0};
pid_t g_curPID = 0;
bool g_curPIDInit = false;
FunctionLock* g_functionLock = nullptr;
std::vector<CK_SESSION_HANDLE>* s_sessionHandles = nullptr;
std::atomic<bool> g_useMemoryCacheCounter{false};
std::atomic<bool> g_inheritedState{false};

namespace {

// The handle space of the last registry C_Finalize deleted; the next C_Initialize goes on from it.
CHandleSpaceState g_handleSpace;

} // namespace

namespace {

// Orders a fork against C_Initialize and C_Finalize of other threads: the globals' pointers are
// set and cleared under it, and a fork holds it from its prepare handler to its parent or child
// handler, so the child sees each global either whole or gone, never one being deleted. Nothing
// else is taken while it is held: the objects are built before and deleted after.
pthread_mutex_t g_globalsMutex = PTHREAD_MUTEX_INITIALIZER;

void HoldGlobalsForFork()
{
    pthread_mutex_lock(&g_globalsMutex);
}

void ReleaseGlobalsAfterFork()
{
    pthread_mutex_unlock(&g_globalsMutex);
}

// A child of a fork has only the thread that forked: locks that other threads of the parent held
// (inside calls, in listeners) would never be given back there, and the child's C_Initialize and
// every call after it would wait for them for ever. An initialised library becomes inherited
// state there.
void ResetLocksInChild()
{
    if (sInitCount.load() > 0)
        g_inheritedState = true;
    g_finalizeLock.ResetAfterFork();
    if (g_functionLock != nullptr)
        g_functionLock->ResetAfterFork();
    if (CSlotVector::ms_pSlots != nullptr)
        CSlotVector::ms_pSlots->ResetLockAfterFork();
    if (CSuperCollection::ms_pCollections != nullptr)
        CSuperCollection::ms_pCollections->ResetLockAfterFork();
    pthread_mutex_unlock(&g_globalsMutex);
}

const int s_forkHandler =
    pthread_atfork(HoldGlobalsForFork, ReleaseGlobalsAfterFork, ResetLocksInChild);

} // namespace

namespace ZetApi {

void CreateGlobals()
{
    // Made aside first, so a failure part way leaves none of them behind.
    auto logger = std::make_unique<CLogger>();
    auto debugLogger = std::make_unique<CDebugLogger>();
    auto loggerPid = std::make_unique<CLoggerPID>();
    auto collections = std::make_unique<CSuperCollection>(CHandleSpaceState(g_handleSpace));
    auto functionLock = std::make_unique<FunctionLock>();
    auto sessionHandles = std::make_unique<std::vector<CK_SESSION_HANDLE>>();
    auto slots = std::make_unique<CSlotVector>();
    auto valueSet = std::make_unique<CAttributeValueSet>();

    CPthreadMutexHold hold(g_globalsMutex);
    g_logger = logger.release();
    g_debuglogger = debugLogger.release();
    g_loggerpid = loggerPid.release();
    CSuperCollection::ms_pCollections = collections.release();
    g_functionLock = functionLock.release();
    s_sessionHandles = sessionHandles.release();
    CSlotVector::ms_pSlots = slots.release();
    IPKCSObject::ms_valueSet = valueSet.release();
}

namespace {

// Takes the global out under the globals' lock and deletes it after the lock is given back
// (last words first: what the rest of the process keeps of it).
template <class T, class LastWords = void (*)(T&)>
void DeleteAndClear(
    T*& pointer, LastWords lastWords = [](T&) {}) noexcept
{
    T* taken = nullptr;
    {
        CPthreadMutexHold hold(g_globalsMutex);
        taken = pointer;
        pointer = nullptr;
    }
    if (taken != nullptr)
        lastWords(*taken);
    delete taken;
}

} // namespace

void DeleteGlobals() noexcept
{
    DeleteAndClear(g_logger);
    DeleteAndClear(g_debuglogger);
    DeleteAndClear(g_loggerpid);
    DeleteAndClear(CSuperCollection::ms_pCollections,
                   [](CSuperCollection& registry) { g_handleSpace = registry.TakeState(); });
    DeleteAndClear(g_functionLock);
    DeleteAndClear(s_sessionHandles);
    DeleteAndClear(CSlotVector::ms_pSlots);
    DeleteAndClear(IPKCSObject::ms_valueSet);
}

} // namespace ZetApi
