// Named semaphores and shared-memory segments of the user: their key files in the private folder,
// the registry that gives every name a key of its own, and their creation and removal.
#include "services/OSServices.h"

#include "services/BoundedFile.h"
#include "services/PthreadHold.h"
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
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using OSServices::MonotonicMs;

// How long a process waits for the key registry's file lock, which its holders keep for a few
// file operations: one that keeps it longer is stopped (or stuck), and every start of the user
// would wait for it.
constexpr long long kRegistryWaitMs = 3000;

// The registry files open in this process. A child of a fork inherits their descriptors, and
// with them the file lock of the open file (flock locks belong to it), which the thread that
// took it is not there to give back: the child closes them at once. A descriptor is opened and
// noted, and un-noted and closed, under g_registryFds, which a fork takes for its duration: a
// fork between the two steps would leave the child a descriptor it does not know of, whose open
// file takes the parent's lock a moment later and keeps it after the parent closed its own.
constexpr int kMaxOpenRegistries = 16;
std::atomic<int> g_openRegistries[kMaxOpenRegistries];
pthread_mutex_t g_registryFds = PTHREAD_MUTEX_INITIALIZER;

void NoteRegistryOpen(int fd)
{
    for (std::atomic<int>& slot : g_openRegistries) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1))
            return;
    }
}

void NoteRegistryClosed(int fd)
{
    for (std::atomic<int>& slot : g_openRegistries) {
        int mine = fd + 1;
        if (slot.compare_exchange_strong(mine, 0))
            return;
    }
}

void CloseInheritedRegistries()
{
    for (std::atomic<int>& slot : g_openRegistries) {
        const int held = slot.exchange(0);
        if (held != 0)
            close(held - 1);
    }
}

// The threads of one process take turns at the registry through this mutex before they meet
// other processes at its file lock: the file lock is only polled (a wait for it must be bounded),
// and two threads of one process ending their slots side by side would otherwise poll each
// other. A child of a fork starts with it free, since the thread that held it is not there.
pthread_mutex_t g_registryTurn = PTHREAD_MUTEX_INITIALIZER;

// Taken by the forking thread before the fork and given back by the same thread on both sides.
void HoldRegistryFdsForFork()
{
    pthread_mutex_lock(&g_registryFds);
}

void GiveBackRegistryFdsAfterFork()
{
    pthread_mutex_unlock(&g_registryFds);
}

void ForgetInheritedRegistryState()
{
    CloseInheritedRegistries();
    pthread_mutex_init(&g_registryTurn, nullptr);
    pthread_mutex_unlock(&g_registryFds);
}

const int s_registryForkHandler = pthread_atfork(
    HoldRegistryFdsForFork, GiveBackRegistryFdsAfterFork, ForgetInheritedRegistryState);

// This process's turn at the registry, held for the registry object's lifetime.
class RegistryTurn {
public:
    RegistryTurn()
    {
        const timespec until = OSServices::RealTimeInMs(kRegistryWaitMs);
        const int rc = pthread_mutex_timedlock(&g_registryTurn, &until);
        if (rc == ETIMEDOUT)
            throw ckeDeviceError();
        if (rc != 0)
            throw ckeGeneralError();
    }
    ~RegistryTurn() { pthread_mutex_unlock(&g_registryTurn); }
    RegistryTurn(const RegistryTurn&) = delete;
    RegistryTurn& operator=(const RegistryTurn&) = delete;
};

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

// The key file's own key: ftok of the key file in the private folder (made if missing).
key_t FileKeyOf(const std::string& fileName)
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

bool SemaphoreExists(key_t key)
{
    return semget(key, 0, 0) >= 0 || errno != ENOENT;
}

bool SegmentExists(key_t key)
{
    return shmget(key, 0, 0) >= 0 || errno != ENOENT;
}

bool OwnedByMe(const struct ipc_perm& perm)
{
    return perm.uid == geteuid() && perm.cuid == geteuid();
}

// An object of the kind sits at the key and is not the user's (another user made it, or it was
// given away): one this user cannot open counts as well.
bool ForeignSemaphore(key_t key)
{
    const int id = semget(key, 0, 0);
    if (id < 0)
        return errno != ENOENT;
    struct semid_ds ds;
    semun arg;
    arg.buf = &ds;
    return semctl(id, 0, IPC_STAT, arg) != 0 || !OwnedByMe(ds.sem_perm);
}

bool ForeignSegment(key_t key)
{
    const int id = shmget(key, 0, 0);
    if (id < 0)
        return errno != ENOENT;
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) != 0 || !OwnedByMe(ds.shm_perm);
}

// ftok keeps only 16 bits of the key file's inode (and 8 of its device), so two names can get
// one key; their objects would then be one semaphore or one segment. The registry remembers
// which name each key was given to, so that a name never takes a key of another name: it keeps
// the key it got first, and a name whose own key is taken (by another name, or by an object that
// no name of the registry made) takes the next free one. One file per user in the private
// folder, one line per key ("S" semaphores, "M" segments, the key in hexadecimal, the key file
// name); every use holds an exclusive lock of the file (flock: also between the threads of one
// process), from the look-up until the object exists. Releasing an object drops its record, and a
// registry grown large drops the records of objects that no longer exist.
class KeyRegistry {
public:
    enum Kind : char { kSemaphores = 'S', kSegments = 'M' };

    KeyRegistry()
    {
        const std::string path = OSServices::PrivateIpcDir() + "/" + kFileName;
        {
            CPthreadMutexHold hold(g_registryFds);
            m_fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (m_fd >= 0)
                NoteRegistryOpen(m_fd);
        }
        if (m_fd < 0)
            throw ckeGeneralError();
        struct stat st;
        if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            Close();
            throw ckeGeneralError();
        }
        (void)s_registryForkHandler;
        const long long deadline = MonotonicMs() + kRegistryWaitMs;
        while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK && MonotonicMs() < deadline) {
                OSServices::sleep(2);
                continue;
            }
            const bool busy = errno == EWOULDBLOCK;
            if (errno == EINTR)
                continue;
            Close();
            if (busy)
                throw ckeDeviceError();
            throw ckeGeneralError();
        }
        OSServices::WipedBytes text;
        if (!OSServices::ReadBoundedFd(m_fd, kMaxFile, text)) {
            Close(); // also gives the lock back
            throw ckeGeneralError();
        }
        m_size = text.size();
        Parse(text);
    }
    ~KeyRegistry() { Close(); }
    KeyRegistry(const KeyRegistry&) = delete;
    KeyRegistry& operator=(const KeyRegistry&) = delete;

    // The key of the name (a key file name): the one recorded for it, else the first free key
    // from its file's key on, which is then recorded. exists tells whether an object of the kind
    // sits at a key, foreign whether one sits there that is not the user's. A recorded key that
    // such an object holds is a stale record: the user's own object there was removed from
    // outside (an administrator, the removal of a user's objects at the last logout) and another
    // user's took the key, which the user can neither use nor remove; the record is forgotten
    // and the name gets a new key, as a new name does.
    key_t KeyOf(Kind kind, const std::string& name, key_t fileKey, bool (*exists)(key_t),
                bool (*foreign)(key_t))
    {
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            const Entry& e = m_entries[i];
            if (e.kind != kind || e.name != name)
                continue;
            if (!foreign(e.key))
                return e.key;
            m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
            Rewrite();
            break;
        }
        if (m_size > kPruneAt)
            Prune();
        key_t key = fileKey;
        for (int tries = 0; tries < kMaxTries; ++tries, key = NextKey(key)) {
            if (Taken(kind, key) || exists(key))
                continue;
            Add(Entry{kind, key, name});
            return key;
        }
        throw ckeGeneralError();
    }

    // The object at key is gone: its name's record goes too, so the registry does not grow with
    // names that are no longer used.
    void Forget(Kind kind, key_t key)
    {
        const std::size_t before = m_entries.size();
        for (std::size_t i = 0; i < m_entries.size();) {
            if (m_entries[i].kind == kind && m_entries[i].key == key)
                m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
        if (m_entries.size() != before)
            Rewrite();
    }

private:
    struct Entry {
        char kind;
        key_t key;
        std::string name;
    };

    void Close()
    {
        CPthreadMutexHold hold(g_registryFds);
        NoteRegistryClosed(m_fd);
        close(m_fd);
    }

    static constexpr const char* kFileName = "@key-registry"; // no key file name has an '@'
    static constexpr std::size_t kMaxFile = 1024 * 1024;
    static constexpr int kMaxTries = 4096;
    // Past this size the records of objects that no longer exist (a process that never released
    // its object, a removal by hand) are dropped before a new one is added.
    static constexpr std::size_t kPruneAt = 64 * 1024;

    static key_t NextKey(key_t key)
    {
        uint32_t next = static_cast<uint32_t>(key) + 1;
        if (next == 0 || next == 0xFFFFFFFFu) // IPC_PRIVATE and the error value
            next = 1;
        return static_cast<key_t>(next);
    }

    static std::string Line(const Entry& e)
    {
        char key[16];
        snprintf(key, sizeof key, "%08x", static_cast<unsigned>(static_cast<uint32_t>(e.key)));
        return std::string(1, e.kind) + " " + key + " " + e.name + "\n";
    }

    bool Taken(char kind, key_t key) const
    {
        for (const Entry& e : m_entries)
            if (e.kind == kind && e.key == key)
                return true;
        return false;
    }

    // Lines that do not have the form (a record cut short by a crash) are left out.
    void Parse(const OSServices::WipedBytes& text)
    {
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = pos;
            while (end < text.size() && text[end] != '\n')
                ++end;
            if (end < text.size()) {
                Entry e;
                if (ParseLine(reinterpret_cast<const char*>(text.data()) + pos, end - pos, e))
                    m_entries.push_back(e);
            } else {
                m_cutShort = true;
            }
            pos = end + 1;
        }
    }

    static bool ParseLine(const char* line, std::size_t length, Entry& e)
    {
        if (length < 12 || (line[0] != kSemaphores && line[0] != kSegments) || line[1] != ' ' ||
            line[10] != ' ')
            return false;
        uint32_t key = 0;
        for (int i = 2; i < 10; ++i) {
            const char c = line[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            key = key * 16 + static_cast<uint32_t>(digit);
        }
        e.kind = line[0];
        e.key = static_cast<key_t>(key);
        e.name.assign(line + 11, length - 11);
        return KeyFileName(e.name) == e.name;
    }

    void Prune()
    {
        std::vector<Entry> live;
        for (const Entry& e : m_entries)
            if (e.kind == kSemaphores ? SemaphoreExists(e.key) : SegmentExists(e.key))
                live.push_back(e);
        if (live.size() == m_entries.size())
            return;
        m_entries.swap(live);
        Rewrite();
    }

    void Rewrite()
    {
        std::string text;
        for (const Entry& e : m_entries)
            text += Line(e);
        m_cutShort = false;
        m_size = 0;
        if (ftruncate(m_fd, 0) == 0 && WriteAll(text))
            m_size = text.size();
    }

    void Add(const Entry& e)
    {
        // A record cut short by a crash gets its line end first, so that the new one stands on
        // a line of its own.
        const std::string text = (m_cutShort ? "\n" : "") + Line(e);
        if (!WriteAll(text))
            throw ckeGeneralError();
        m_cutShort = false;
        m_size += text.size();
        m_entries.push_back(e);
    }

    bool WriteAll(const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(m_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Taken before the constructor opens the file, given back after the destructor closed it.
    RegistryTurn m_turn;
    int m_fd = -1;
    std::vector<Entry> m_entries;
    std::size_t m_size = 0; // of the file
    bool m_cutShort = false;
};

// The registry for forgetting a removed object's key; none when it cannot be used (the object
// is removed all the same, its name just keeps its record).
std::unique_ptr<KeyRegistry> OpenRegistryIfAny()
{
    try {
        return std::unique_ptr<KeyRegistry>(new KeyRegistry());
    } catch (const ckExcept&) {
        return nullptr;
    }
}

} // namespace

namespace OSServices {

std::string SemaphoreKeyFile(const char* name)
{
    return ZetPaths::IpcDir() + "/" +
           KeyFileName(std::string("Sem") + (name != nullptr ? name : ""));
}

std::string SharedMemoryKeyFile(const char* name)
{
    return ZetPaths::IpcDir() + "/" + KeyFileName(name != nullptr ? name : "");
}

// ---- Named semaphores ----

int SemaphoreCreate(const char* name, bool& created)
{
    created = true;
    if (name == nullptr)
        throw ckeGeneralError();
    const std::string fileName = KeyFileName(std::string("Sem") + name);
    const key_t fileKey = FileKeyOf(fileName); // the key file is checked first
    KeyRegistry registry;
    const key_t key = registry.KeyOf(KeyRegistry::kSemaphores, fileName, fileKey, SemaphoreExists,
                                     ForeignSemaphore);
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

void SemaphoreRelease(int id)
{
    struct semid_ds ds;
    semun arg;
    arg.buf = &ds;
    const bool known = semctl(id, 0, IPC_STAT, arg) == 0;
    std::unique_ptr<KeyRegistry> registry = known ? OpenRegistryIfAny() : nullptr;
    if (semctl(id, 0, IPC_RMID) != 0)
        throw ckeGeneralError();
    if (registry)
        registry->Forget(KeyRegistry::kSemaphores, ds.sem_perm.__key);
}

// ---- Shared memory segments ----

int SharedMemoryCreate(const char* name, unsigned long size, bool& created)
{
    created = true;
    if (name == nullptr)
        throw ckeGeneralError();
    const std::string fileName = KeyFileName(name);
    const key_t fileKey = FileKeyOf(fileName); // the key file is checked first
    KeyRegistry registry;
    const key_t key =
        registry.KeyOf(KeyRegistry::kSegments, fileName, fileKey, SegmentExists, ForeignSegment);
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

void SharedMemoryRelease(int id)
{
    struct shmid_ds ds;
    const bool known = shmctl(id, IPC_STAT, &ds) == 0;
    std::unique_ptr<KeyRegistry> registry = known ? OpenRegistryIfAny() : nullptr;
    if (shmctl(id, IPC_RMID, nullptr) != 0)
        throw ckeGeneralError();
    if (registry)
        registry->Forget(KeyRegistry::kSegments, ds.shm_perm.__key);
}

void HoldKeyRegistryTurn(bool hold)
{
    if (hold)
        pthread_mutex_lock(&g_registryTurn);
    else
        pthread_mutex_unlock(&g_registryTurn);
}

} // namespace OSServices
