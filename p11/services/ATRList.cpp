#include "services/ATRList.h"

#include <cstring>

#include "services/BoundedFile.h"
#include "services/ZetPaths.h"

namespace {
enum class LineStatus {
    End,     // nothing more in the file
    Line,    // a line of at most kATRListMaxLine characters
    TooLong, // a longer line, read to its end and refused
};

// One line of the list file without its line end (a trailing "\r" goes too). A longer line is
// consumed to its end, so that its remainder is never taken for a line of its own.
struct Line {
    char text[OSServices::kATRListMaxLine + 1];
    int length;
};

// The list file's bytes and the reading position in them.
struct ListText {
    const unsigned char* data;
    std::size_t size;
    std::size_t position;
};

LineStatus ReadLine(ListText& file, Line& line)
{
    line.length = 0;
    line.text[0] = '\0';
    if (file.position >= file.size)
        return LineStatus::End;
    bool tooLong = false;
    while (file.position < file.size) {
        const char c = static_cast<char>(file.data[file.position++]);
        if (c == '\n')
            break;
        if (line.length < OSServices::kATRListMaxLine)
            line.text[line.length++] = c;
        else
            tooLong = true;
    }
    if (!tooLong && line.length > 0 && line.text[line.length - 1] == '\r')
        --line.length;
    line.text[line.length] = '\0';
    return tooLong ? LineStatus::TooLong : LineStatus::Line;
}

bool IsComment(const Line& line)
{
    return line.length > 0 && line.text[0] == '#';
}

bool HasTagAndColon(const Line& line, const char* tag)
{
    return std::strstr(line.text, tag) != nullptr && std::strchr(line.text, ':') != nullptr;
}

int DigitValue(char c)
{
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return static_cast<unsigned char>(c);
}

// Byte list after the first ':' of the line: one separator character, then two-digit bytes
// separated by single commas. Answers the number of bytes, or -1 for a list of more than
// kATRListMaxBytes bytes.
int ParseBytes(const Line& line, unsigned char (&bytes)[OSServices::kATRListMaxBytes])
{
    const char* colon = std::strchr(line.text, ':');
    if (!colon)
        return 0;
    int p = static_cast<int>(colon - line.text) + 1;
    int count = 0;
    while (line.length - p >= 3) {
        if (count == OSServices::kATRListMaxBytes)
            return -1;
        int value = DigitValue(line.text[p + 1]) * 16 + DigitValue(line.text[p + 2]);
        bytes[count++] = static_cast<unsigned char>(value % 256);
        const char* comma = std::strchr(line.text + p + 2, ',');
        if (!comma)
            break;
        p = static_cast<int>(comma - line.text);
    }
    return count;
}

bool Matches(const unsigned char* atr, long length, const unsigned char* pattern, int patternLength,
             const unsigned char* mask, int maskLength)
{
    if (patternLength <= 0 || length != patternLength || maskLength != patternLength)
        return false;
    for (int i = 0; i < patternLength; ++i)
        if ((atr[i] & mask[i]) != pattern[i])
            return false;
    return true;
}
} // namespace

namespace OSServices {
std::string GetATRListFile(int tokenLibType)
{
    switch (tokenLibType) {
    case 0:
        return ZetPaths::EtcFile("zetNimbaATRList.cfg");
    case 1:
        return ZetPaths::EtcFile("zetZovATRList.cfg");
    default:
        return ZetPaths::EtcFile("zetP11ATRList.cfg");
    }
}

bool IsATRInListFile(const char* path, const unsigned char* atr, long length)
{
    if (!path || !atr || length <= 0)
        return false;
    // A list file that is a link, not a regular file or larger than the bound is no list: it
    // must neither hang card recognition (a FIFO, a device) nor be read whole (a huge file).
    // Like every settings file of the configuration folder it must be root's and writable by
    // nobody else: it decides which cards this library takes for its own.
    WipedBytes content;
    if (!ReadSettingsFile(path, kATRListMaxFile, content))
        return false;
    ListText file{content.data(), content.size(), 0};

    Line line;
    unsigned char pattern[kATRListMaxBytes];
    unsigned char mask[kATRListMaxBytes];
    for (;;) {
        LineStatus status = ReadLine(file, line);
        if (status == LineStatus::End)
            return false;
        if (status == LineStatus::TooLong || IsComment(line) || !HasTagAndColon(line, "ATR"))
            continue;

        int patternLength = ParseBytes(line, pattern);
        if (patternLength == 0)
            continue;

        // The line right below a pattern is its mask line, whatever it holds; it is not looked
        // at again as a pattern.
        int maskLength = 0;
        status = ReadLine(file, line);
        if (status == LineStatus::End)
            return false;
        if (status == LineStatus::Line) {
            if (IsComment(line)) {
                if (patternLength > 0) {
                    std::memset(mask, 0xFF, static_cast<size_t>(patternLength));
                    maskLength = patternLength;
                }
            } else if (HasTagAndColon(line, "ATRMask")) {
                maskLength = ParseBytes(line, mask);
            }
        }
        if (Matches(atr, length, pattern, patternLength, mask, maskLength))
            return true;
    }
}

bool IsOurATR(unsigned char* atr, short length, char*)
{
    return IsATRInListFile(GetATRListFile(kTokenLibType).c_str(), atr, length);
}
} // namespace OSServices
