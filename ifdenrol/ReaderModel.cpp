/*
 * Checks the ids and the friendly name of a reader model and prepares the name for XML, with no
 * state outside the arguments. IsValidUsbId is the strict test of form, while UsbIdValue turns an
 * id into a number, so that two spellings of one id can be compared. IsValidFriendlyName walks the
 * name one decoded character at a time. XmlEscape checks nothing itself, so the name has to pass
 * first.
 */
#include "ReaderModel.h"

#include <cctype>

namespace ifdenrol {

bool IsValidUsbId(const std::string& id)
{
    // The size test comes first so that both indexes exist; an upper-case X, which UsbIdValue
    // takes, is refused here.
    if (id.size() < 3 || id.size() > 6 || id[0] != '0' || id[1] != 'x')
        return false;
    for (size_t i = 2; i < id.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(id[i])))
            return false;
    return true;
}

bool UsbIdValue(const std::string& text, unsigned long& value)
{
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 16 + static_cast<unsigned long>(
                                 std::isdigit(static_cast<unsigned char>(c))
                                     ? c - '0'
                                     : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Testing after each digit keeps value at or below 0xFFFF before the next multiplication,
        // so leading zeros can go on without overflow.
        if (value > 0xFFFF)
            return false;
    }
    return true;
}

namespace {

// Decodes one UTF-8 sequence at text[pos]; returns its length, or 0 for a malformed,
// overlong or surrogate sequence or one beyond U+10FFFF.
size_t DecodeUtf8(const std::string& text, size_t pos, char32_t& cp)
{
    const unsigned char b0 = static_cast<unsigned char>(text[pos]);
    size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        // The bytes C0 80 decode to 0, below this minimum, and are refused as overlong.
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > text.size())
        return 0;
    for (size_t i = 1; i < len; ++i) {
        const unsigned char b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Characters that a property list cannot carry as element text, or that would
// break the one-element-per-line layout of the arrays.
bool IsForbiddenChar(char32_t cp)
{
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF;
}

} // namespace

bool IsValidFriendlyName(const std::string& name)
{
    size_t chars = 0;
    // Counts characters, not bytes: a two-byte letter adds 2 to pos but 1 to chars.
    for (size_t pos = 0; pos < name.size(); ++chars) {
        char32_t cp = 0;
        const size_t len = DecodeUtf8(name, pos, cp);
        if (len == 0 || IsForbiddenChar(cp))
            return false;
        pos += len;
    }
    return chars >= 1 && chars <= kMaxNameChars;
}

std::string XmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Bytes of a multi-byte UTF-8 character are 0x80 or above, so none matches a case here.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

} // namespace ifdenrol
