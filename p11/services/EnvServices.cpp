/*
 * Turns environment variables into checked numbers and newly allocated strings, answers other
 * queries with fixed values, and adds byte-order conversion, random passwords and key-file
 * reading. Numeric settings go through one strict parser, so malformed text yields a fallback and
 * not a partial number. Only the host-copy mask is remembered between calls, in a pair of atomics;
 * the policy getters read the environment again on every call. The password maker fills runs of
 * character classes from the kernel's random source and then shuffles them. The key-file reader
 * clears its outputs before it starts and again on failure, so callers get a whole result or none.
 */
#include "services/EnvServices.h"

#include "services/BoundedFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string.h>
#include <sys/random.h>
#include <utility>

namespace {
// Largest value a numeric policy setting may take; larger or negative texts are malformed.
constexpr long kMaxPolicyValue = 0x7FFFFFFFL;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A malformed, negative or oversized text gives 0, just like an absent variable or an explicit
// "0"; callers cannot tell these apart.
long PolicySetting(const char* variable)
{
    return OSServices::ParseDecimalSetting(std::getenv(variable), 0, kMaxPolicyValue, 0);
}

// Copies text into a new array with its terminator; null when it cannot be allocated.
char* CopyText(const char* text, std::size_t length)
{
    char* copy = new (std::nothrow) char[length + 1];
    if (copy) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// A value uniform over [0, bound) from the kernel's random source; false when none can be read.
bool RandomBelow(uint32_t bound, uint32_t& out)
{
    // Values at or above the largest multiple of bound are drawn again so that every result is
    // equally likely.
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
    // With bound 26 the limit is 4294967274, so only the top 22 of the 2^32 values are drawn
    // again. The attempt count merely keeps the loop finite; an interrupted read uses up an
    // attempt too.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint32_t value = 0;
        ssize_t got = getrandom(&value, sizeof value, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof value))
            return false;
        if (value < limit) {
            out = value % bound;
            explicit_bzero(&value, sizeof value);
            return true;
        }
    }
    return false;
}

bool HostIsLittleEndian()
{
    // The value 1 has its low byte first in memory only on a little-endian host, so the first byte
    // tells the order.
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}
} // namespace

namespace OSServices {
long ParseDecimalSetting(const char* text, long minimum, long maximum, long fallback)
{
    if (!text)
        return fallback;
    while (IsBlank(*text))
        ++text;
    const char* digits = text;
    if (*digits == '+' || *digits == '-')
        ++digits;
    // strtol reports 0 for text without digits, so without this test an empty or blank setting
    // would pass as a valid 0.
    if (*digits < '0' || *digits > '9')
        return fallback;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good value.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // An overflowing text is clamped to LONG_MAX or LONG_MIN; where maximum is LONG_MAX, the range
    // test below would accept the clamped value.
    if (errno == ERANGE)
        return fallback;
    while (IsBlank(*end))
        ++end;
    if (*end != '\0' || value < minimum || value > maximum)
        return fallback;
    return value;
}

long ParsePKCSCacheMask(const char* home, const char* value)
{
    if (!home || !value)
        return 0;
    return ParseDecimalSetting(value, 0, LONG_MAX, 0);
}

long GetPKCSRegistryValue()
{
    // Written once with the value of the environment by whichever thread finds it first; while
    // HOME or the variable is missing (or malformed) every call looks again.
    static std::atomic<bool> s_found{false};
    static std::atomic<long> s_mask{0};
    if (s_found.load(std::memory_order_acquire))
        return s_mask.load(std::memory_order_relaxed);
    const char* home = std::getenv("HOME");
    const char* value = std::getenv("ZET_PKCS_CACHE_CERT");
    if (!home || !value)
        return 0;
    // The fallback -1 lies outside the accepted range, which separates a malformed mask from a
    // real 0: the real 0 is remembered, the malformed one is not.
    long mask = ParseDecimalSetting(value, 0, LONG_MAX, -1);
    if (mask < 0)
        return 0;
    // The mask must be stored before the flag. The release store below pairs with the acquire load
    // above, so a thread that sees the flag also sees the mask.
    s_mask.store(mask, std::memory_order_relaxed);
    s_found.store(true, std::memory_order_release);
    return mask;
}

// The outputs also stay untouched when the copy cannot be allocated, so the caller must set them
// beforehand to notice that nothing came back. A text of four characters gives length 5.
void GetTransparentPINValue(bool, char** value, unsigned long* length)
{
    const char* text = std::getenv("TRANSPARENT");
    if (!text || !value || !length)
        return;
    std::size_t n = std::strlen(text);
    char* copy = CopyText(text, n);
    if (!copy)
        return;
    *value = copy;
    *length = n + 1;
}

long GetDSVerificationPolicy()
{
    return PolicySetting("DS_VERIFICATION_POLICY");
}

long GetDSSynchOption()
{
    return PolicySetting("DS_SYNCH_POLICY");
}

long GetDSCreationPolicy()
{
    return PolicySetting("DS_CREATION_POLICY");
}

void GetDSNamePrefix(char** prefix, unsigned long* length)
{
    if (!prefix || !length)
        return;
    *prefix = nullptr;
    *length = 0;
    const char* text = std::getenv("DS_NAME_PREFIX");
    if (!text)
        return;
    std::size_t n = std::strlen(text);
    char* copy = CopyText(text, n);
    if (!copy)
        return;
    *prefix = copy;
    *length = n;
}

void GetSpecialPINValue(bool, char** value, unsigned long* length)
{
    static const char kSpecial[] = "NULL";
    if (!value || !length)
        return;
    // Unlike CopyText, this allocation throws std::bad_alloc when memory runs out, before either
    // output is written.
    char* copy = new char[sizeof kSpecial];
    std::memcpy(copy, kSpecial, sizeof kSpecial);
    *value = copy;
    *length = sizeof kSpecial;
}

unsigned long GetBioKeyVal(bool, char*)
{
    // Fills only the low 32 bits of the 64-bit result, so it does not equal ~0UL.
    return 0xFFFFFFFFUL;
}

unsigned long EnableBio(bool)
{
    return 0;
}

bool UseCachedBioTicket()
{
    return false;
}

unsigned char GetBioImageQuality()
{
    return 51;
}

bool CheckIfATRSupported(unsigned char*, unsigned long, char*, unsigned char*)
{
    // Accepts whatever ATR is passed without reading it, and writes nothing to the family or name
    // arguments.
    return true;
}

void GetSupportedCards(char*, SupportedCard*, unsigned long*) {}

void GetAllSupportedCards(SupportedCard*, unsigned long*) {}

void GetRegistryPinComplexity(PINsComplexityStruct& r)
{
    // Fields not assigned below, reserved bytes included, stay 0, which differs from the all-ones
    // "not set" value.
    std::memset(&r, 0, sizeof r);
    r.structVersion = 11;
    r.userKeyType = 1;
    r.userMaxLength = 10;
    r.userMinLength = 4;
    r.userRetryLimit = 10;
    r.soMaxLength = 10;
    r.soMinLength = 4;
    r.soRetryLimit = 3;
    r.userPinHistory = 1;
    r.bioThreshold = 214748;
    r.bioMaxFingers = 1;
    r.userMaxRepetitions = 0xFF;
    r.userMaxSequence = 0xFF;
    r.soMaxRepetitions = 0xFF;
    r.soMaxSequence = 0xFF;
    std::memset(r.dsSettings, 0xFF, sizeof r.dsSettings);
}
} // namespace OSServices

namespace NSEnvServices {
unsigned int ByteSwap(unsigned int value)
{
    static_assert(sizeof(unsigned int) == 4, "32-bit unsigned int");
    return HostIsLittleEndian() ? __builtin_bswap32(value) : value;
}

unsigned long ByteSwap(unsigned long value)
{
    static_assert(sizeof(unsigned long) == 8, "64-bit unsigned long");
    return HostIsLittleEndian() ? __builtin_bswap64(value) : value;
}

bool GenPassword(unsigned char minLower, unsigned char minUpper, unsigned char minLetters,
                 unsigned char minAlphanumeric, unsigned char minDigits, unsigned char minSpecial,
                 unsigned char length, unsigned char* password)
{
    if (!password || length == 0)
        return false;
    // Letters asked for beyond the lower- and uppercase minimums are lowercase; alphanumerics
    // beyond digits and letters likewise.
    const int extraLetters = std::max(0, int(minLetters) - int(minLower) - int(minUpper));
    const int lower = int(minLower) + extraLetters;
    const int extraAlnum =
        std::max(0, int(minAlphanumeric) - int(minDigits) - (lower + int(minUpper)));
    const int needed = lower + int(minUpper) + int(minDigits) + extraAlnum + int(minSpecial);
    if (int(length) < needed)
        return false;

    struct Run {
        int count;
        unsigned char first;
        uint32_t range;
    };
    // extraAlnum counts towards needed but not here, because the remaining places are filled with
    // letters, which satisfy it. Minimums of 2 lower, 1 upper, 5 letters, 8 alphanumerics, 2
    // digits and 1 special give lower 4, extraAlnum 1, needed 9 and fixed 8; length 12 leaves rest
    // 4, two uppercase and two lowercase.
    const int fixed = lower + int(minUpper) + int(minDigits) + int(minSpecial);
    const int rest = int(length) - fixed;
    // The counts add up to exactly length, so the fill loop covers the whole buffer without
    // passing its end. An odd rest gives its extra character to lowercase.
    const Run runs[] = {
        {lower, 'a', 26},           {int(minUpper), 'A', 26}, {int(minDigits), '0', 10},
        {int(minSpecial), '!', 15}, {rest / 2, 'A', 26},      {rest - rest / 2, 'a', 26},
    };
    int pos = 0;
    uint32_t pick = 0;
    for (const Run& run : runs) {
        for (int i = 0; i < run.count; ++i) {
            if (!RandomBelow(run.range, pick)) {
                // Clears the characters already drawn, so a failure leaves no partial password
                // behind.
                explicit_bzero(password, length);
                return false;
            }
            password[pos++] = static_cast<unsigned char>(run.first + pick);
        }
    }
    // The runs stand in a known order until this Fisher-Yates shuffle. Place i is swapped with one
    // picked from i to the end, itself included, which makes every arrangement equally likely.
    for (int i = 0; i + 1 < int(length); ++i) {
        if (!RandomBelow(uint32_t(length - i), pick)) {
            explicit_bzero(password, length);
            return false;
        }
        std::swap(password[i], password[i + int(pick)]);
    }
    explicit_bzero(&pick, sizeof pick);
    return true;
}

namespace {
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hexadecimal digits of one line (blanks and tabs between them ignored) into out; false for any
// other character, an odd number of digits or more than capacity bytes.
bool ParseHexLine(const char* begin, const char* end, unsigned char* out, unsigned long capacity,
                  unsigned long& length)
{
    length = 0;
    // Holds the first digit of a byte until its partner arrives; -1 means none is waiting. Blanks
    // may even split a pair: "0 A f3" gives the bytes 10 and 243.
    int high = -1;
    for (const char* p = begin; p < end; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\r')
            continue;
        int v = HexValue(*p);
        if (v < 0)
            return false;
        if (high < 0) {
            high = v;
            continue;
        }
        if (length >= capacity)
            return false;
        // A null out still has its digits checked and counted against capacity, so a skipped key
        // reports its length.
        if (out)
            out[length] = static_cast<unsigned char>(high * 16 + v);
        ++length;
        high = -1;
    }
    return high < 0;
}
} // namespace

bool ReadSecreteKeyFromFile(const char* path, bool& flag, unsigned char* keys[3],
                            unsigned long lengths[3], unsigned long capacity)
{
    constexpr std::size_t kMaxFile = 4096;
    flag = false;
    if (!path || !keys || !lengths)
        return false;
    auto wipe = [&] {
        for (int i = 0; i < 3; ++i) {
            if (keys[i])
                explicit_bzero(keys[i], capacity);
            lengths[i] = 0;
        }
        flag = false;
    };
    // Every non-null key buffer must have capacity writable bytes, since they are zeroed even if
    // the file cannot be read. This also gives absent lines their length 0.
    wipe();

    // Only a regular file of the user (or root) that nobody else may write, and a small one.
    OSServices::WipedBytes content;
    if (!OSServices::ReadBoundedFile(path, OSServices::BoundedFileRules{kMaxFile, true}, content))
        return false;

    bool ok = true;
    const char* p = reinterpret_cast<const char*>(content.data());
    const char* end = p + content.size();
    int line = 0;
    while (ok && p < end) {
        const char* eol =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!eol)
            eol = end;
        const char* last = eol;
        while (last > p && (last[-1] == '\r' || last[-1] == ' ' || last[-1] == '\t'))
            --last;
        if (line == 0) {
            // The flag must be the line's first and only character; trailing blanks were trimmed
            // above, but a leading one makes the file malformed.
            if (last - p == 1 && (*p == '0' || *p == '1'))
                flag = *p == '1';
            else
                ok = false;
        } else if (line <= 3) {
            ok = ParseHexLine(p, last, keys[line - 1], capacity, lengths[line - 1]);
        } else if (last != p) {
            ok = false; // more than three strings
        }
        ++line;
        p = eol + 1;
    }
    // An empty file has no flag line and is refused. Keys parsed before a bad line are wiped as
    // well.
    if (!ok || line == 0) {
        wipe();
        return false;
    }
    return true;
}
} // namespace NSEnvServices
