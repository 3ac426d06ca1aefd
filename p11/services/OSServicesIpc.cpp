// Mutexes, named semaphores, counters, the per-user key-file folder and shared-memory segments.
#include "services/OSServices.h"

#include "services/ZetPaths.h"
#include "services/ckExcept.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Bytes outside [A-Za-z0-9._-] (blanks, '/', ...) become '_', so a name never leaves the folder.
std::string KeyFileName(const std::string& name)
{
    std::string out = name;
    for (char& c : out) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!keep)
            c = '_';
    }
    return out;
}

key_t KeyOfSharedResource(const std::string& fileName)
{
    if (fileName.empty() || fileName == "." || fileName == "..")
        throw ckeGeneralError();
    const std::string path = OSServices::PrivateIpcDir() + "/" + fileName;
    OSServices::CreateFileForSharedResource(path.c_str());
    const key_t key = ftok(path.c_str(), 1);
    if (key == static_cast<key_t>(-1))
        throw ckeGeneralError();
    return key;
}

bool OwnedByMe(const struct ipc_perm& perm)
{
    return perm.uid == geteuid() && perm.cuid == geteuid();
}

} // namespace

namespace OSServices {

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
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 07777) != 0700)
        throw ckeGeneralError();
    return dir;
}

std::string SemaphoreKeyFile(const char* name)
{
    return ZetPaths::IpcDir() + "/" +
           KeyFileName(std::string("Sem") + (name != nullptr ? name : ""));
}

std::string SharedMemoryKeyFile(const char* name)
{
    return ZetPaths::IpcDir() + "/" + KeyFileName(name != nullptr ? name : "");
}

void CreateFileForSharedResource(const char* path)
{
    if (path == nullptr)
        throw ckeGeneralError();
    const int fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        throw ckeGeneralError();
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    close(fd);
    if (!ok)
        throw ckeGeneralError();
}

// ---- Named semaphores ----

int SemaphoreCreate(const char* name, bool& created)
{
    created = true;
    if (name == nullptr)
        throw ckeGeneralError();
    const key_t key = KeyOfSharedResource(KeyFileName(std::string("Sem") + name));
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) {
        semun arg;
        arg.val = 1;
        if (semctl(id, 0, SETVAL, arg) != 0)
            throw ckeGeneralError();
        return id;
    }
    id = semget(key, 1, 0);
    if (id < 0)
        throw ckeGeneralError();
    struct semid_ds ds;
    semun arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0 || !OwnedByMe(ds.sem_perm))
        throw ckeGeneralError();
    created = false;
    return id;
}

void SemaphoreLock(int id, unsigned long wait)
{
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = static_cast<short>(SEM_UNDO | (wait == 0 ? IPC_NOWAIT : 0));
    while (semop(id, &op, 1) != 0) {
        if (errno != EINTR)
            throw ckeMutexBad();
    }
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

void SemaphoreRelease(int id)
{
    if (semctl(id, 0, IPC_RMID) != 0)
        throw ckeGeneralError();
}

// ---- Counters ----

long FetchAndIncrement(std::atomic<long>* value)
{
    if (value == nullptr)
        throw ckeGeneralError();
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

// ---- Shared memory segments ----

int SharedMemoryCreate(const char* name, unsigned long size, bool& created)
{
    created = true;
    if (name == nullptr)
        throw ckeGeneralError();
    const key_t key = KeyOfSharedResource(KeyFileName(name));
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0)
        return id;
    id = shmget(key, size, 0);
    if (id < 0)
        throw ckeGeneralError();
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0 || !OwnedByMe(ds.shm_perm) || ds.shm_segsz < size)
        throw ckeGeneralError();
    created = false;
    return id;
}

void* SharedMemoryAddress(int id)
{
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1))
        throw ckeGeneralError();
    return address;
}

void SharedMemoryAddressRelease(void* address)
{
    if (shmdt(address) != 0)
        throw ckeGeneralError();
}

void SharedMemoryRelease(int id)
{
    if (shmctl(id, IPC_RMID, nullptr) != 0)
        throw ckeGeneralError();
}

unsigned long SharedMemoryGetNumAttached(int id)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        throw ckeGeneralError();
    return static_cast<unsigned long>(ds.shm_nattch);
}

} // namespace OSServices
