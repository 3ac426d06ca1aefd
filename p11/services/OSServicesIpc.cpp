// Mutexes, the waits of named semaphores, counters, the per-user key-file folder and the
// attachment of shared-memory segments (their keys and creation: OSServicesKeys.cpp).
#include "services/OSServices.h"

#include "services/ZetPaths.h"
#include "services/ckExcept.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace OSServices {

// Reads a clock that setting the system time does not move, so deadlines built from it stay valid.
long long MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Gives an absolute wall-clock time, the form pthread_mutex_timedlock takes, rather than a
// duration.
timespec RealTimeInMs(unsigned long ms)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return RealTimeInMsFrom(now, ms);
}

timespec RealTimeInMsFrom(timespec now, unsigned long ms)
{
    timespec until = now;
    until.tv_sec += static_cast<time_t>(ms / 1000);
    // The part below a second adds at most 999000000 ns, so with a normalised now one carry is
    // enough: 0.7 s plus 1500 ms first gives 1 s and 1200000000 ns, then 2 s and 200000000 ns.
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return until;
}

// ---- Mutexes ----

void MutexCreate(pthread_mutex_t& mutex)
{
    if (pthread_mutex_init(&mutex, nullptr) != 0)
        throw ckeGeneralError();
}

void MutexClose(pthread_mutex_t& mutex)
{
    if (pthread_mutex_destroy(&mutex) != 0)
        throw ckeGeneralError();
}

void MutexLock(pthread_mutex_t& mutex)
{
    if (pthread_mutex_lock(&mutex) != 0)
        throw ckeMutexBad();
}

void MutexRelease(pthread_mutex_t& mutex)
{
    if (pthread_mutex_unlock(&mutex) != 0)
        throw ckeMutexBad();
}

// ---- Key files ----

std::string PrivateIpcDir()
{
    const std::string dir = ZetPaths::IpcDir();
    ZetPaths::PrepareParentFolders(dir);
    if (mkdir(dir.c_str(), 0700) == 0) {
        chmod(dir.c_str(), 0700); // whatever the umask took away
    } else if (errno != EEXIST) {
        throw ckeGeneralError();
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link in the folder's place fails S_ISDIR. A
    // folder that already existed must pass the same test as a new one: owned by the effective
    // user, mode exactly 0700.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 07777) != 0700)
        throw ckeGeneralError();
    return dir;
}

void CreateFileForSharedResource(const char* path)
{
    if (path == nullptr)
        throw ckeGeneralError();
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // hanging on a FIFO, which S_ISREG then rejects. An existing file is reused, so its inode,
    // which goes into the ftok key, stays the same.
    const int fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        throw ckeGeneralError();
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    close(fd);
    if (!ok)
        throw ckeGeneralError();
}

// Returns false only when the semaphore was not free in time: a wait of 0 does not block,
// kWaitForever has no limit, other values are milliseconds. Other failures throw ckeMutexBad.
bool SemaphoreTryLock(int id, unsigned long wait)
{
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = -1;
    // With SEM_UNDO the kernel gives the count back if the process ends while holding it.
    // SemaphoreUnlock sets the flag too, so that the two adjustments cancel out.
    op.sem_flg = static_cast<short>(SEM_UNDO | (wait == 0 ? IPC_NOWAIT : 0));
    if (wait == 0 || wait == kWaitForever) {
        while (semop(id, &op, 1) != 0) {
            if (errno == EAGAIN && wait == 0)
                return false;
            if (errno != EINTR)
                throw ckeMutexBad();
        }
        return true;
    }
    // The deadline is fixed once, so a signal that interrupts the wait does not start the full
    // time again.
    const long long deadline = MonotonicMs() + static_cast<long long>(wait);
    for (;;) {
        const long long left = deadline - MonotonicMs();
        if (left <= 0)
            return false;
        // A remainder of 2500 ms becomes 2 s and 500000000 ns.
        struct timespec bound = {static_cast<time_t>(left / 1000),
                                 static_cast<long>((left % 1000) * 1000000)};
        if (semtimedop(id, &op, 1, &bound) == 0)
            return true;
        // Both a timeout and a signal go round the loop, where the time left decides.
        if (errno != EAGAIN && errno != EINTR)
            throw ckeMutexBad();
    }
}

void SemaphoreLock(int id, unsigned long wait)
{
    if (SemaphoreTryLock(id, wait))
        return;
    // A caller that would not wait gets ckeMutexBad, one whose wait ran out ckeDeviceError.
    if (wait == 0)
        throw ckeMutexBad();
    throw ckeDeviceError();
}

void SemaphoreUnlock(int id)
{
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = 1;
    op.sem_flg = SEM_UNDO;
    while (semop(id, &op, 1) != 0) {
        if (errno != EINTR)
            throw ckeMutexBad();
    }
}

// ---- Counters ----

long FetchAndIncrement(std::atomic<long>* value)
{
    if (value == nullptr)
        throw ckeGeneralError();
    // fetch_add returns the old value, so 1 is added to report the new one: a count of 4 becomes 5
    // and 5 is returned.
    return value->fetch_add(1) + 1;
}

long FetchAndDecrement(std::atomic<long>* value)
{
    if (value == nullptr)
        throw ckeGeneralError();
    return value->fetch_sub(1) - 1;
}

long FetchAndIncrement(long* value)
{
    if (value == nullptr)
        throw ckeGeneralError();
    // This builtin returns the new value itself, so nothing is added as in the std::atomic
    // overload.
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

long FetchAndDecrement(long* value)
{
    if (value == nullptr)
        throw ckeGeneralError();
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

long AtomicRead(const long* value)
{
    if (value == nullptr)
        throw ckeGeneralError();
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

void Reschedule()
{
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
}

void* SharedMemoryAddress(int id)
{
    void* address = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not as null.
    if (address == reinterpret_cast<void*>(-1))
        throw ckeGeneralError();
    return address;
}

void SharedMemoryAddressRelease(void* address)
{
    if (shmdt(address) != 0)
        throw ckeGeneralError();
}

unsigned long SharedMemoryGetNumAttached(int id)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        throw ckeGeneralError();
    // The count is a snapshot: other processes may attach or detach right after it.
    return static_cast<unsigned long>(ds.shm_nattch);
}

} // namespace OSServices
