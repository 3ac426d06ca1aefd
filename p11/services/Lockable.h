#pragma once
// The one lock type of the token library. A CLockable is either a mutex of this process
// (unnamed) or a System V semaphore shared by every process of the user under one name (named).
// On top of that base lock it offers a shared/exclusive discipline among the threads of one
// process. Hold it with the scope guards:
//
//   CLocker         hold(lock);  // Lock ... Free          (the base lock itself)
//   CLocker         hold(lock, CLocker::Taken{}); // ... Free (a base lock taken already)
//   CExclusiveLocker hold(lock); // GetExclusive ... Release (waits for the shared holders)
//   CSharedLocker    hold(lock); // GetShared ... Release
//
// A named lock is shared with the user's other processes, one of which may be stopped (a
// debugger, Ctrl-Z) or stuck while it holds it: such a lock is given a bounded wait
// (kSharedLockWaitMs), after which Lock answers ckeDeviceError instead of waiting for ever.
//
// Locks are not re-entrant. A process made by fork while a named lock was held does not hold it;
// giving such an inherited hold back only clears it in the child. Failures: ckeGeneralError
// (creation, an unmatched Release), ckeMutexBad (taking and giving back, also a busy named lock
// whose wait is 0).
#include <pthread.h>
#include <sys/types.h>

#include <atomic>

// The longest wait for a named lock that the user's processes share: its holders keep it for a
// few steps of a call, a key generation on the card at most.
constexpr unsigned long kSharedLockWaitMs = 60000;
// The wait for it when a shared block is detached: without the lock a block is only detached
// (a later last detach removes it), so its end need not wait for a holder.
constexpr unsigned long kDetachWaitMs = 1000;

class CLockable {
public:
    CLockable();
    virtual ~CLockable(); // frees a base lock still held; a named lock's semaphore stays
    CLockable(const CLockable&) = delete;
    CLockable& operator=(const CLockable&) = delete;

    // name null or "": a mutex. Otherwise the named semaphore; wait 0 means Lock never waits,
    // 0xFFFFFFFF that it waits without a bound, any other value the ms it waits at most.
    // A second Init raises ckeGeneralError.
    void Init(const char* name, unsigned long wait);

    void Lock(); // the base lock
    // The base lock of a named lock within waitMs (0: no wait), whatever the wait of Init; false
    // when it stays taken that long. A mutex is taken as Lock takes it.
    bool TryLock(unsigned long waitMs);
    void Free(); // gives the base lock back; ckeMutexBad when it is not held
    void GetShared();
    void GetExclusive();
    void Release(); // ends a GetShared or a GetExclusive

    // In the child of a fork, from a fork handler: the holds of the parent's threads are not
    // this process's, so the lock starts free (an unnamed lock gets a fresh mutex; a named
    // lock's semaphore is left to the parent).
    void ResetAfterFork();

    long Count() const { return m_count.load(); } // 0 free, n shared holders, -1 exclusive
    bool IsNamed() const { return m_named; }
    bool IsLocked() const { return m_locked.load(); }
    int SemaphoreId() const { return m_semaphoreId; } // -1 when none

private:
    std::atomic<long> m_count{0};
    pthread_mutex_t m_mutex;
    int m_semaphoreId = -1;
    std::atomic<bool> m_locked{false};
    unsigned long m_wait = 0;
    bool m_named = false;
    bool m_initialised = false;
    // The process that took the named semaphore. A child of a fork inherits the object with its
    // held state but not the hold: giving it back there leaves the parent's semaphore alone.
    std::atomic<pid_t> m_holder{0};
};

// The class of the global API lock: an unnamed lock.
class FunctionLock : public CLockable {
public:
    FunctionLock();
};

class CLocker {
public:
    // Marks a base lock the caller holds already (TryLock, or a wait of its own): the holder only
    // gives it back.
    struct Taken {};
    explicit CLocker(CLockable* lock);
    explicit CLocker(CLockable& lock) : CLocker(&lock) {}
    CLocker(CLockable& lock, Taken) : m_lock(&lock) {}
    ~CLocker();
    CLocker(const CLocker&) = delete;
    CLocker& operator=(const CLocker&) = delete;

private:
    CLockable* m_lock;
};

class CExclusiveLocker {
public:
    explicit CExclusiveLocker(CLockable* lock);
    explicit CExclusiveLocker(CLockable& lock) : CExclusiveLocker(&lock) {}
    ~CExclusiveLocker();
    CExclusiveLocker(const CExclusiveLocker&) = delete;
    CExclusiveLocker& operator=(const CExclusiveLocker&) = delete;

private:
    CLockable* m_lock;
};

class CSharedLocker {
public:
    explicit CSharedLocker(CLockable* lock);
    explicit CSharedLocker(CLockable& lock) : CSharedLocker(&lock) {}
    ~CSharedLocker();
    CSharedLocker(const CSharedLocker&) = delete;
    CSharedLocker& operator=(const CSharedLocker&) = delete;

private:
    CLockable* m_lock;
};
