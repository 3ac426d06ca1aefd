// Host services: threads, sleeping, files, time, run-time loading, random bytes, text conversion.
#include "services/OSServices.h"

#include "services/Logger.h"
#include "services/ZetPaths.h"
#include "services/TrustedFile.h"
#include "services/ckExcept.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

// Wraps host calls for the rest of the library. Functions that answer a descriptor, handle or FILE
// report failure as -1 or null, while most others throw ckeGeneralError or ckeArgumentsBad. The
// elapsed-time checks on dates build a moment with LocalMoment and compare it with a given now.
// The certs folder is reached from HOME one descriptor at a time through OpenOwnFolder, and the
// token, dialog and bio libraries all pass through LoadTrustedLibrary. The functions share no
// variables, so they can be called in any order.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "thread ids are kept as unsigned long");
// GetTheCurrentTime and TimeHasElapsedAt copy sizeof(time_t) bytes to and from a caller's buffer
// that is promised to be 8 bytes, so another size would overrun it or change the stored form.
static_assert(sizeof(time_t) == 8, "stored times are 8 bytes");

namespace {

// The value of n ASCII digits; a non-digit ends the number (as atoi would).
int ParseDigits(const CK_CHAR* text, int n)
{
    int value = 0;
    // The bound n matters because CK_DATE fields carry no terminator. "07" gives 7, "1x" gives 1,
    // and a blank field gives 0.
    for (int i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// Local time of date + addDays, hour:minute + addMinutes, second 1; -1 when out of range.
time_t LocalMoment(const CK_DATE& date, int hour, int minute, unsigned int addDays,
                   unsigned int addMinutes)
{
    // These bounds keep the int additions below from overflowing; the callers take -1 as not
    // elapsed.
    if (addDays > 3650000u || addMinutes > 100000000u)
        return static_cast<time_t>(-1);
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = ParseDigits(date.year, 4) - 1900;
    tm.tm_mon = ParseDigits(date.month, 2) - 1;
    // The day may run past the end of the month, because mktime normalises it: 30 January plus 3
    // days is day 33, which becomes 2 February.
    tm.tm_mday = ParseDigits(date.day, 2) + static_cast<int>(addDays);
    tm.tm_hour = hour;
    // Minutes carry over in the same way: 23:50 plus 20 gives minute 70 of hour 23, which becomes
    // 00:10 on the next day.
    tm.tm_min = minute + static_cast<int>(addMinutes);
    tm.tm_sec = 1;
    // A negative value lets mktime find out whether daylight saving time applies at that moment.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

void LocalNow(struct tm& tm)
{
    const time_t now = time(nullptr);
    if (localtime_r(&now, &tm) == nullptr)
        throw ckeGeneralError();
}

void StoreDate(const struct tm& tm, CK_DATE& date)
{
    // The text is built here first because snprintf adds a terminator, for which the CK_DATE
    // fields have no room. 7 March 2024 becomes "20240307", cut into 4, 2 and 2 characters.
    char text[48];
    snprintf(text, sizeof text, "%04d%02d%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1,
             tm.tm_mday);
    std::memcpy(date.year, text, 4);
    std::memcpy(date.month, text + 4, 2);
    std::memcpy(date.day, text + 6, 2);
}

// Opens (with create, first makes, 0700) the folder name inside parent, never through a link,
// and only when it is a folder of the effective user that neither group nor others may write.
int OpenOwnFolder(int parent, const char* name, bool create)
{
    // EEXIST is no failure here: the open and the checks below decide whether the existing entry
    // is acceptable.
    if (create && mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The checks run on the open descriptor, not on the name, so they describe the very folder
    // that is returned even if the name is changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void* LoadAndAsk(const char* fileName, unsigned char* readerName, CLogger* logger,
                 CDebugLogger* debugLogger, CLoggerPID* tag, bool& loaded)
{
    void* handle = OSServices::LoadTrustedLibrary(ZetPaths::LibFile(fileName).c_str());
    loaded = handle != nullptr;
    if (handle == nullptr)
        return nullptr;
    auto ask =
        reinterpret_cast<OSServices::CardIsSupportedByLibFn>(dlsym(handle, "CardIsSupportedByLib"));
    // Only the answer 1 accepts the reader. A library without the function counts as one that
    // declines.
    if (ask != nullptr && ask(readerName, logger, debugLogger, tag) == 1)
        return handle;
    return nullptr; // a library that declines stays loaded
}

} // namespace

namespace OSServices {

// ---- Threads ----

unsigned long CreateThread(void* (*routine)(void*), void* argument)
{
    // The thread is joinable, so its resources stay held until WaitForThreadTermination is called
    // with the returned id.
    pthread_t thread;
    if (routine == nullptr || pthread_create(&thread, nullptr, routine, argument) != 0)
        throw ckeGeneralError();
    return static_cast<unsigned long>(thread);
}

void WaitForThreadTermination(unsigned long id)
{
    if (id != 0)
        pthread_join(static_cast<pthread_t>(id), nullptr);
}

void CloseThreadHandle(unsigned long id)
{
    // This only requests the cancellation and does not wait; by default the thread ends at its
    // next cancellation point. It must still be joined afterwards.
    if (pthread_cancel(static_cast<pthread_t>(id)) != 0)
        throw ckeGeneralError();
}

void TerminateTheThread(unsigned long) {}

void KeepLibraryLoaded() noexcept
{
    Dl_info info{};
    // dladdr looks up which loaded file contains this function's own address, which gives the name
    // to reopen below.
    if (dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &info) == 0 ||
        info.dli_fname == nullptr)
        return;
    // RTLD_NOLOAD finds the copy already loaded; RTLD_NODELETE then holds it for good. The
    // handle is never closed on purpose.
    (void)dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// ---- Sleeping ----

void sleep(unsigned long milliseconds)
{
    struct timespec left;
    left.tv_sec = static_cast<time_t>(milliseconds / 1000);
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // When a signal interrupts the wait, nanosleep stores the remaining time in left, so the loop
    // continues with the rest and does not start over. 1500 ms begins as 1 s and 500000000 ns.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---- Files and folders ----

void CreateDir(const char* path)
{
    if (path == nullptr || (mkdir(path, 0700) != 0 && errno != EEXIST))
        throw ckeGeneralError();
}

void FileDelete(const char* path)
{
    if (path == nullptr || (unlink(path) != 0 && errno != ENOENT))
        throw ckeGeneralError();
}

int OpenCertsFolder(bool create)
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return -1;
    const int homeFd = open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (homeFd < 0)
        return -1;
    const int zetFd = OpenOwnFolder(homeFd, ".zet", create);
    // The parent can be closed before the result is checked, since the child's descriptor does not
    // depend on it; this way neither outcome leaks it.
    close(homeFd);
    if (zetFd < 0)
        return -1;
    const int certsFd = OpenOwnFolder(zetFd, "certs", create);
    close(zetFd);
    return certsFd;
}

void GetCertsPath(char* path, unsigned int pathSize, unsigned int* length)
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0' || path == nullptr || length == nullptr)
        throw ckeGeneralError();
    const std::string certs = std::string(home) + "/.zet/certs";
    // The extra byte is the terminator: HOME "/home/u" gives 18 characters, so pathSize must be at
    // least 19 while *length becomes 18. The test comes before any folder is made.
    if (certs.size() + 1 > pathSize)
        throw ckeGeneralError();
    // The folders are made safely or not at all; a later file operation in a missing or refused
    // folder fails instead.
    const int fd = OpenCertsFolder(true);
    if (fd >= 0)
        close(fd);
    std::memcpy(path, certs.c_str(), certs.size() + 1);
    *length = static_cast<unsigned int>(certs.size());
}

void fopenZET(FILE*& file, const char* path, const char* mode)
{
    file = (path != nullptr && mode != nullptr) ? std::fopen(path, mode) : nullptr;
}

void memcpyZET(void* destination, unsigned long destinationSize, const void* source,
               unsigned long count)
{
    // Tested before the pointers, so an empty copy may come with null pointers.
    if (count == 0)
        return;
    if (destination == nullptr || source == nullptr || count > destinationSize)
        throw ckeGeneralError();
    // memmove allows source and destination to overlap.
    std::memmove(destination, source, count);
}

void strcpyZET(char* destination, unsigned long destinationSize, const char* source)
{
    if (destination == nullptr || source == nullptr)
        throw ckeGeneralError();
    const unsigned long n = std::strlen(source) + 1;
    if (n > destinationSize)
        throw ckeGeneralError();
    std::memcpy(destination, source, n);
}

void strncpyZET(char* destination, unsigned long destinationSize, const char* source,
                unsigned long count)
{
    if (count == 0)
        return;
    if (destination == nullptr || source == nullptr)
        throw ckeGeneralError();
    // strnlen reads at most count characters, so source needs no terminator within that range. If
    // it has none there, n equals count and no terminator is written.
    const unsigned long n = strnlen(source, count);
    if (n > destinationSize)
        throw ckeGeneralError();
    std::memcpy(destination, source, n);
    // Zero-filling stops at the smaller of count and destinationSize: "abc" with count 16 into 8
    // bytes copies 3 characters and clears 5.
    const unsigned long end = count < destinationSize ? count : destinationSize;
    if (end > n)
        std::memset(destination + n, 0, end - n);
}

// ---- Time ----

void GetTheCurrentTime(void* stored)
{
    if (stored == nullptr)
        throw ckeArgumentsBad();
    const time_t now = time(nullptr);
    std::memcpy(stored, &now, sizeof now);
}

void GetTheCurrentTimeAsCKDATE(CK_DATE& date)
{
    struct tm tm;
    LocalNow(tm);
    StoreDate(tm, date);
}

void GetTheCurrentTime(CK_DATE& date, unsigned char* hour, unsigned char* minute)
{
    if (hour == nullptr || minute == nullptr)
        throw ckeArgumentsBad();
    struct tm tm;
    LocalNow(tm);
    StoreDate(tm, date);
    char text[32];
    snprintf(text, sizeof text, "%02d%02d", tm.tm_hour, tm.tm_min);
    std::memcpy(hour, text, 2);
    std::memcpy(minute, text + 2, 2);
}

bool TimeHasElapsedAt(const void* stored, unsigned int minutes, time_t now)
{
    if (stored == nullptr)
        throw ckeArgumentsBad();
    time_t then;
    std::memcpy(&then, stored, sizeof then);
    // The comparison is strict: for 5 minutes, 300 s is not elapsed and 301 s is. A stored time in
    // the future gives a negative difference, so false. The factor 60LL keeps the product in 64
    // bits, where unsigned int could wrap.
    return static_cast<long long>(now) - static_cast<long long>(then) > 60LL * minutes;
}

bool TimeHasElapsedAt(const CK_DATE& date, unsigned int days, time_t now)
{
    const time_t moment = LocalMoment(date, 0, 0, days, 0);
    // A moment that cannot be computed counts as not elapsed. Otherwise reaching the moment is
    // enough, unlike the strict test for stored times.
    return moment != static_cast<time_t>(-1) && moment <= now;
}

bool TimeHasElapsedAt(const CK_DATE& date, const unsigned char* hour, const unsigned char* minute,
                      unsigned int minutes, time_t now)
{
    if (hour == nullptr || minute == nullptr)
        throw ckeArgumentsBad();
    const time_t moment =
        LocalMoment(date, ParseDigits(hour, 2), ParseDigits(minute, 2), 0, minutes);
    return moment != static_cast<time_t>(-1) && moment <= now;
}

bool TimeHasElapsed(const void* stored, unsigned int minutes)
{
    return TimeHasElapsedAt(stored, minutes, time(nullptr));
}

bool TimeHasElapsed(const CK_DATE& date, unsigned int days)
{
    return TimeHasElapsedAt(date, days, time(nullptr));
}

bool TimeHasElapsed(const CK_DATE& date, const unsigned char* hour, const unsigned char* minute,
                    unsigned int minutes)
{
    return TimeHasElapsedAt(date, hour, minute, minutes, time(nullptr));
}

// ---- Run-time loading ----

bool IsTrustedLibraryFile(const char* path)
{
    return !ZetTrustedFile::TrustedLibraryPath(path).empty();
}

void* LoadTrustedLibrary(const char* path)
{
    const std::string resolved = ZetTrustedFile::TrustedLibraryPath(path);
    if (resolved.empty())
        return nullptr;
    // Every symbol resolved at once, none of them made visible to later loads.
    return dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LoadPinDialogLib()
{
    return LoadTrustedLibrary(ZetPaths::LibFile("libZetPinDialog.so").c_str());
}

void* LoadBioLib()
{
    return LoadTrustedLibrary(ZetPaths::LibFile("libZetBio.so").c_str());
}

void* GetSupportedTokenLib(unsigned char* readerName, CLogger* logger, CDebugLogger* debugLogger,
                           CLoggerPID* tag)
{
    bool loaded = false;
    // The order decides when both libraries would accept the reader: the second is loaded and
    // asked only if the first is missing, refused or declines.
    if (void* handle =
            LoadAndAsk("libZetdravoToken.so", readerName, logger, debugLogger, tag, loaded))
        return handle;
    return LoadAndAsk("libNimbaToken.so", readerName, logger, debugLogger, tag, loaded);
}

// ---- Random bytes ----

void GenerateRandom(unsigned char* buffer, unsigned int* length, bool)
{
    if (buffer == nullptr || length == nullptr || *length == 0)
        throw ckeArgumentsBad();
    const unsigned int total = *length;
    unsigned int filled = 0;
    unsigned char chunk[256];
    while (filled < total) {
        // Asks only for what is still needed, one chunk at most. For 300 bytes the first draw is
        // 256; if one of them is zero, 255 are kept and the next draw asks for 45.
        const size_t want = total - filled < sizeof chunk ? total - filled : sizeof chunk;
        const ssize_t n = getrandom(chunk, want, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The chunk holds bytes already handed out, so it is wiped on both ways out;
            // explicit_bzero is not optimised away as a plain memset could be.
            explicit_bzero(chunk, sizeof chunk);
            throw ckeGeneralError();
        }
        // Zero bytes are dropped and drawn again.
        for (ssize_t i = 0; i < n && filled < total; ++i) {
            // Skipping a zero, instead of replacing it with a fixed value, keeps the values 1 to
            // 255 equally likely.
            if (chunk[i] != 0)
                buffer[filled++] = chunk[i];
        }
    }
    explicit_bzero(chunk, sizeof chunk);
}

} // namespace OSServices
