// 8-bit text <-> 16-bit text, with the conversion trace, and the stubs of other platforms.
#include "services/OSServices.h"

#include "services/Logger.h"
#include "services/ZetPaths.h"
#include "services/ckExcept.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace OSServices {

// Each conversion makes its own writer, so the state of the trace log is looked at again for every
// call.
fwriter::fwriter()
{
    // The conversion trace follows the trace log: nothing while it is off.
    if (g_logger != nullptr && g_logger->TraceLog())
        m_fd = OpenTraceFile(ZetPaths::AsciiTraceFile().c_str());
}

fwriter::~fwriter()
{
    if (m_fd >= 0)
        close(m_fd);
}

void fwriter::write(const char* text)
{
    if (m_fd >= 0 && text != nullptr)
        WriteWhole(m_fd, text, std::strlen(text));
}

// The value is printed as unsigned hexadecimal after the prefix and one space: 0x41 with an empty
// prefix gives " 41", and -1 would give ffffffff. Cutting the prefix at 40 characters leaves room
// for the space and eight digits.
void fwriter::write(const char* prefix, int value)
{
    if (m_fd < 0)
        return;
    char text[64];
    const int n = snprintf(text, sizeof text, "%.40s %x", prefix != nullptr ? prefix : "",
                           static_cast<unsigned>(value));
    // snprintf returns the length the whole text would have had, so the count is held to what the
    // buffer can contain without its end mark.
    if (n > 0)
        WriteWhole(m_fd, text,
                   static_cast<unsigned long>(n) < sizeof text ? static_cast<unsigned long>(n)
                                                               : sizeof text - 1);
}

void AsciiToUnicode(const unsigned char* source, unsigned int length, unsigned char* destination,
                    unsigned int destinationSize, unsigned int* destinationLength)
{
    fwriter trace;
    trace.write("ascii - 1\n");
    if (source == nullptr || destination == nullptr || destinationLength == nullptr || length == 0)
        throw ckeFunctionFailed();
    // Widened before doubling, so that a large length does not wrap in 32 bits and pass the test.
    // Five characters need ten bytes.
    if (static_cast<unsigned long>(length) * 2 > destinationSize)
        throw ckeGeneralError();
    for (unsigned int i = 0; i < length; ++i) {
        // The high byte goes first: 0x41 becomes 00 41.
        destination[2 * i] = 0x00;
        destination[2 * i + 1] = source[i];
        trace.write("", source[i]);
    }
    *destinationLength = 2 * length;
    trace.write("ascii - 2\n");
}

void UnicodeToAscii(const unsigned char* source, unsigned int length, unsigned char* destination,
                    unsigned int destinationSize, unsigned int* destinationLength)
{
    fwriter trace;
    trace.write("unicode - 1\n");
    if (source == nullptr || destination == nullptr || destinationLength == nullptr || length == 0)
        throw ckeFunctionFailed();
    // An odd last byte is dropped: 7 bytes give 3 characters, and a single byte gives an empty
    // result without an error.
    const unsigned int count = length / 2;
    if (count > destinationSize)
        throw ckeGeneralError();
    for (unsigned int i = 0; i < count; ++i) {
        destination[i] = source[2 * i];
        trace.write("", destination[i]);
    }
    *destinationLength = count;
    trace.write("unicode - 2\n");
}

bool IsWin98()
{
    return false;
}

unsigned long GetInitializeDelayRegistryValue()
{
    return 0;
}

void PostWindowMessage() {}

void RegisterWindowClass() {}

void reportReg(bool) {}

} // namespace OSServices
