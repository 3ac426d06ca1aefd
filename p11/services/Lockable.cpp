/*
 * Implements a lock that is either a process mutex or a named semaphore, chosen once in Init,
 * which has to run before Lock, TryLock or Free. Shared and exclusive holds combine that base lock
 * with an atomic counter: a shared hold leaves only its count behind, an exclusive one keeps the
 * base lock until Release. The guards tie these calls to a scope, and their destructors trace
 * errors instead of throwing.
 */
#include "services/Lockable.h"

#include "services/Logger.h"
#include "services/OSServices.h"
#include "services/ckExcept.h"

#include <unistd.h>

namespace {

// Guards and destructors must not throw; what went wrong still shows in the trace.
void TraceSwallowed(const char* where)
{
    if (g_logger != nullptr) {
        CLoggerPID tag;
        *g_logger << (g_loggerpid != nullptr ? *g_loggerpid : tag) << " ***** " << where
                  << " - lock error ignored" << std::endl;
    }
}

} // namespace

CLockable::CLockable() : m_mutex() {}

CLockable::~CLockable()
{
    try {
        if (m_locked.load())
            Free();
    } catch (...) {
        TraceSwallowed("~CLockable");
    }
    if (m_initialised && !m_named) {
        try {
            OSServices::MutexClose(m_mutex);
        } catch (...) {
            TraceSwallowed("~CLockable");
        }
    }
}

void CLockable::Init(const char* name, unsigned long wait)
{
    if (m_initialised)
        throw ckeGeneralError();
    m_count = 0;
    m_wait = wait;
    if (name != nullptr && name[0] != '\0') {
        bool created = false;
        m_semaphoreId = OSServices::SemaphoreCreate(name, created);
        m_named = true;
    } else {
        OSServices::MutexCreate(m_mutex);
        m_named = false;
    }
    // Set last: if creating the semaphore or mutex throws, the object stays uninitialised and the
    // destructor closes no mutex that was never made.
    m_initialised = true;
}

void CLockable::Lock()
{
    if (!m_initialised)
        throw ckeMutexBad();
    if (m_named) {
        OSServices::SemaphoreLock(m_semaphoreId, m_wait);
        m_holder = getpid();
    } else {
        OSServices::MutexLock(m_mutex);
    }
    m_locked = true;
}

bool CLockable::TryLock(unsigned long waitMs)
{
    if (!m_initialised)
        throw ckeMutexBad();
    if (!m_named) {
        Lock();
        return true;
    }
    if (!OSServices::SemaphoreTryLock(m_semaphoreId, waitMs))
        return false;
    m_holder = getpid();
    m_locked = true;
    return true;
}

void CLockable::Free()
{
    // Giving back a lock that is not held would open a named lock to a second holder.
    if (!m_initialised || !m_locked.exchange(false))
        throw ckeMutexBad();
    if (m_named && m_holder != getpid())
        return; // inherited through fork: the semaphore is the parent's to give back
    try {
        if (m_named)
            OSServices::SemaphoreUnlock(m_semaphoreId);
        else
            OSServices::MutexRelease(m_mutex);
    } catch (...) {
        // The flag is cleared before unlocking, so the next taker's own true is not overwritten; a
        // failed unlock therefore has to restore it.
        m_locked = true;
        throw;
    }
}

void CLockable::GetShared()
{
    // Held just for the increment, so several readers can coexist, while one arriving during an
    // exclusive hold waits here.
    Lock();
    OSServices::FetchAndIncrement(&m_count);
    Free();
}

void CLockable::GetExclusive()
{
    Lock();
    // The base lock stays held during the wait, so no new reader gets in and the count can only
    // fall, say 2, 1, 0.
    while (m_count.load() != 0)
        OSServices::Reschedule();
    m_count = -1;
}

void CLockable::Release()
{
    long count = m_count.load();
    if (count == -1) {
        // Zeroed before Free: once the base lock is open a new reader may count itself, and a
        // later reset would erase that.
        m_count = 0;
        Free();
        return;
    }
    // A shared hold ends; a release without any hold leaves the count as it was.
    while (true) {
        if (count <= 0)
            throw ckeGeneralError();
        // On failure the exchange reloads count, so the check above sees the current value.
        if (m_count.compare_exchange_weak(count, count - 1))
            return;
    }
}

void CLockable::ResetAfterFork()
{
    m_count = 0;
    m_locked = false;
    if (m_initialised && !m_named)
        pthread_mutex_init(&m_mutex, nullptr);
}

FunctionLock::FunctionLock()
{
    Init(nullptr, 0xFFFFFFFFUL);
}

CLocker::CLocker(CLockable* lock) : m_lock(lock)
{
    // If this throws, the destructor does not run, so a lock never taken is not given back.
    m_lock->Lock();
}

CLocker::~CLocker()
{
    try {
        m_lock->Free();
    } catch (...) {
        TraceSwallowed("CLocker");
    }
}

CExclusiveLocker::CExclusiveLocker(CLockable* lock) : m_lock(lock)
{
    m_lock->GetExclusive();
}

CExclusiveLocker::~CExclusiveLocker()
{
    try {
        m_lock->Release();
    } catch (...) {
        TraceSwallowed("CExclusiveLocker");
    }
}

CSharedLocker::CSharedLocker(CLockable* lock) : m_lock(lock)
{
    m_lock->GetShared();
}

CSharedLocker::~CSharedLocker()
{
    try {
        // Needs no base lock for a shared hold, so a writer waiting in GetExclusive cannot block
        // it.
        m_lock->Release();
    } catch (...) {
        TraceSwallowed("CSharedLocker");
    }
}
