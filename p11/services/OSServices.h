#pragma once
// Host services of the token library: every call it makes to the host system. All are free
// functions of the namespace OSServices; failures are raised as ckExcept classes (ckExcept.h).
// Other headers add to the namespace (Logger.h: GetFileName; the settings and ATR headers).
//
// Inter-process objects (named locks, shared-memory segments) are per user: their ftok key files
// live in the private folder ZetPaths::IpcDir() ("/tmp/.zetp11-<euid>", mode 0700), the objects
// are created 0600, and an existing object is used only when the effective user owns it.
// Two names never share one object, although ftok may give their key files one key (it keeps
// only 16 bits of the inode): a registry in the private folder records which name each key was
// given to, and a name whose key file's key is another name's, or is held by an object that no
// recorded name made, takes the next free key. Releasing an object drops its record; a large
// registry drops the records of objects that are gone.
#include "services/zetPkcs11.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

class CLogger;
class CDebugLogger;
class CLoggerPID;

namespace OSServices {

// ---- Mutexes (unnamed locks) ----
void MutexCreate(pthread_mutex_t& mutex);  // default attributes; ckeGeneralError
void MutexClose(pthread_mutex_t& mutex);   // ckeGeneralError
void MutexLock(pthread_mutex_t& mutex);    // waits; ckeMutexBad
void MutexRelease(pthread_mutex_t& mutex); // ckeMutexBad

// ---- Named semaphores (named locks), one semaphore per set, value 1 = free ----
// Key file: IpcDir() + "/Sem" + name, every byte outside [A-Za-z0-9._-] turned into '_'.
// Returns the id (0 is a valid id); created tells whether this call made the set.
// ckeGeneralError when the folder, the key file or the set is missing, foreign or unsafe.
int SemaphoreCreate(const char* name, bool& created);
// One take (-1) with undo-on-exit. wait 0: never waits, ckeMutexBad when taken; kWaitForever:
// waits without a bound; otherwise waits at most wait ms, then ckeDeviceError (another process
// of the user keeps the lock: stopped, or stuck). Other failures: ckeMutexBad.
constexpr unsigned long kWaitForever = 0xFFFFFFFFUL;
void SemaphoreLock(int id, unsigned long wait);
// The same take, false where SemaphoreLock would throw for a lock that stays busy.
bool SemaphoreTryLock(int id, unsigned long wait);
void SemaphoreUnlock(int id);  // one give (+1) with undo-on-exit; ckeMutexBad
void SemaphoreRelease(int id); // removes the set; ckeGeneralError

// ---- Counters inside this process (atomic; they answer the new value) ----
long FetchAndIncrement(std::atomic<long>* value);
long FetchAndDecrement(std::atomic<long>* value);
// For a counter kept as a plain long: every access of it must go through these three.
long FetchAndIncrement(long* value);
long FetchAndDecrement(long* value);
long AtomicRead(const long* value);
void Reschedule(); // sleeps 1 ms
// Milliseconds of the monotonic clock (for bounded waits).
long long MonotonicMs();
// The moment ms from now on the real-time clock, the deadline pthread's timed waits take.
timespec RealTimeInMs(unsigned long ms);
// The same deadline from a given now (RealTimeInMs is it with the real-time clock's now).
timespec RealTimeInMsFrom(timespec now, unsigned long ms);

// ---- The per-user folder of key files ----
// Creates the folder if missing (0700) and checks it: a directory (not a link) of the effective
// user with mode 0700. Returns its path; ckeGeneralError otherwise.
std::string PrivateIpcDir();
// Path of the key file of a named lock / of a shared-memory segment (the folder is not checked).
std::string SemaphoreKeyFile(const char* name);
std::string SharedMemoryKeyFile(const char* name);
// Makes sure the key file exists: created 0600 if missing, never through a link, and it must be
// a regular file of the effective user. ckeGeneralError otherwise.
void CreateFileForSharedResource(const char* path);
// The threads of one process take turns at the registry of the keys (the process's turn, a
// mutex, before the file lock that processes share). For tests of a fork that meets a turn held:
// holds it (true) or gives it back (false) on the calling thread.
void HoldKeyRegistryTurn(bool hold);

// ---- Threads ----
// Starts a thread with default attributes; ckeGeneralError when it cannot be started.
unsigned long CreateThread(void* (*routine)(void*), void* argument);
void WaitForThreadTermination(unsigned long id); // joins; the result is dropped; 0 is ignored
void CloseThreadHandle(unsigned long id);        // cancels; ckeGeneralError
void TerminateTheThread(unsigned long id);       // does nothing
// Keeps the library this code is part of loaded until the process ends (a later dlclose no
// longer unmaps it): for a thread of it that may outlive C_Finalize, such as a wait inside
// pcsc-lite that nothing can end. Idempotent; does nothing in a program linked statically.
void KeepLibraryLoaded() noexcept;

// ---- Shared memory segments ----
// Key file: IpcDir() + "/" + name (bytes mapped as for semaphores). Makes a new zero-filled
// segment of size bytes (created = true) or opens the existing one of the effective user
// (created = false; ckeGeneralError when it is smaller than size or foreign). 0 is a valid id.
int SharedMemoryCreate(const char* name, unsigned long size, bool& created);
void* SharedMemoryAddress(int id);                // attaches; ckeGeneralError
void SharedMemoryAddressRelease(void* address);   // detaches; ckeGeneralError
void SharedMemoryRelease(int id);                 // marks for removal; ckeGeneralError
unsigned long SharedMemoryGetNumAttached(int id); // attachments of all processes; ckeGeneralError

// ---- Sleeping ----
void sleep(unsigned long milliseconds);

// ---- Files and folders ----
void CreateDir(const char* path);  // mode 0700; an existing one is fine; ckeGeneralError
void FileDelete(const char* path); // a missing file is fine; ckeGeneralError
// Opens the host-copies folder $HOME/.zet/certs one folder at a time: HOME as it is (it may be a
// link), then .zet and certs never through a link, each a folder of the effective user that
// neither group nor others may write. With create, missing folders are made (mode 0700).
// Answers the folder's descriptor (close-on-exec), -1 when HOME is unset or empty or any folder
// is missing, a link or not safe; the copies are then off.
int OpenCertsFolder(bool create);
// Makes $HOME/.zet and $HOME/.zet/certs as OpenCertsFolder does (errors ignored), copies the
// second path with its terminator into path (pathSize bytes) and stores its length without
// terminator. ckeGeneralError when HOME is not set or the path does not fit.
void GetCertsPath(char* path, unsigned int pathSize, unsigned int* length);
void fopenZET(FILE*& file, const char* path, const char* mode); // null on failure
// Copies that check the destination size; ckeGeneralError instead of writing past its end.
void memcpyZET(void* destination, unsigned long destinationSize, const void* source,
               unsigned long count);
// Copies source with its terminator.
void strcpyZET(char* destination, unsigned long destinationSize, const char* source);
// Copies the first n = min(strlen(source), count) characters and zero-fills the rest of the
// first count bytes, as strncpy does, but never past the destination (n must fit).
void strncpyZET(char* destination, unsigned long destinationSize, const char* source,
                unsigned long count);

// ---- Time (local time for dates) ----
void GetTheCurrentTime(void* stored); // 8 bytes: seconds since the epoch
void GetTheCurrentTimeAsCKDATE(CK_DATE& date);
void GetTheCurrentTime(CK_DATE& date, unsigned char* hour, unsigned char* minute); // 2 digits each
// More than minutes x 60 s since the stored time (exactly that much is not elapsed).
bool TimeHasElapsed(const void* stored, unsigned int minutes);
// The moment 00:00:01 on date + days has been reached.
bool TimeHasElapsed(const CK_DATE& date, unsigned int days);
// The moment hour:minute:01 on date, + minutes, has been reached.
bool TimeHasElapsed(const CK_DATE& date, const unsigned char* hour, const unsigned char* minute,
                    unsigned int minutes);
// The same answers for a given "now" (seconds since the epoch).
bool TimeHasElapsedAt(const void* stored, unsigned int minutes, time_t now);
bool TimeHasElapsedAt(const CK_DATE& date, unsigned int days, time_t now);
bool TimeHasElapsedAt(const CK_DATE& date, const unsigned char* hour, const unsigned char* minute,
                      unsigned int minutes, time_t now);

// ---- Loading libraries at run time (lazy binding; handles are never closed) ----
// A library file is trusted when, after resolving links, it, its folder and every folder above
// are owned by root or the effective user and not writable by group or others (root's sticky
// folders such as /tmp above the file's own folder pass too; the rule of services/TrustedFile.h,
// which the PIN tool shares); an untrusted one counts as missing. The resolved file is loaded.
bool IsTrustedLibraryFile(const char* path);
void* LoadTrustedLibrary(const char* path); // null when missing, untrusted or not loadable
void* LoadPinDialogLib();                   // LibDir()/libZetPinDialog.so
void* LoadBioLib();                         // LibDir()/libZetBio.so
// The first of LibDir()/libZetdravoToken.so, LibDir()/libNimbaToken.so whose
// "CardIsSupportedByLib" answers 1 for the reader; null otherwise.
void* GetSupportedTokenLib(unsigned char* readerName, CLogger* logger, CDebugLogger* debugLogger,
                           CLoggerPID* tag);
typedef int (*CardIsSupportedByLibFn)(unsigned char* readerName, CLogger* logger,
                                      CDebugLogger* debugLogger, CLoggerPID* tag);

// ---- Random bytes (getrandom), never 0x00 ----
// ckeArgumentsBad for a null buffer, a null length or a length of 0; ckeGeneralError when the
// host has no randomness to give. The flag is not used.
void GenerateRandom(unsigned char* buffer, unsigned int* length, bool = false);

// ---- 8-bit text <-> 16-bit text ----
// Each byte c becomes 0x00, c; *destinationLength = 2 x length.
// ckeFunctionFailed: null source, null length pointer, length 0; ckeGeneralError: no room.
void AsciiToUnicode(const unsigned char* source, unsigned int length, unsigned char* destination,
                    unsigned int destinationSize, unsigned int* destinationLength);
// The first byte of each of the length / 2 pairs; *destinationLength = length / 2.
void UnicodeToAscii(const unsigned char* source, unsigned int length, unsigned char* destination,
                    unsigned int destinationSize, unsigned int* destinationLength);

// The conversion trace, AsciiTraceFile() ("/tmp/ascii.txt"); written only while the trace log is
// on, opened like the trace log (OpenTraceFile, Logger.h).
class fwriter {
public:
    fwriter();
    ~fwriter();
    fwriter(const fwriter&) = delete;
    fwriter& operator=(const fwriter&) = delete;
    void write(const char* text);
    void write(const char* prefix, int value); // "%s %x"

private:
    int m_fd = -1;
};

// ---- Stubs kept for other platforms ----
bool IsWin98();                                  // false
unsigned long GetInitializeDelayRegistryValue(); // 0 ms
void PostWindowMessage();
void RegisterWindowClass();
void reportReg(bool);

} // namespace OSServices
