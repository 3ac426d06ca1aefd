#include "BundlePlist.h"

#include <iterator>
#include <sstream>
#include <string>

namespace ifdenrol {

namespace {

const char* const kKeys[] = {"<key>ifdVendorID</key>", "<key>ifdProductID</key>",
                             "<key>ifdFriendlyName</key>"};

// The line without its leading and trailing blanks, tabs and carriage return.
std::string Trimmed(const std::string& line)
{
    const char* const blanks = " \t\r";
    const size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

std::string StringElement(const std::string& text)
{
    return "<string>" + text + "</string>";
}

// "<string>...</string>" with no further markup inside ('>' is plain text in XML).
bool IsStringElement(const std::string& trimmed)
{
    static const std::string open = "<string>", close = "</string>";
    if (trimmed.size() < open.size() + close.size() || trimmed.compare(0, open.size(), open) != 0 ||
        trimmed.compare(trimmed.size() - close.size(), close.size(), close) != 0)
        return false;
    const std::string inner =
        trimmed.substr(open.size(), trimmed.size() - open.size() - close.size());
    return inner.find('<') == std::string::npos;
}

// The text of a string element line as IsStringElement() accepts it.
std::string ElementText(const std::string& trimmed)
{
    static const size_t open = 8, close = 9; // "<string>", "</string>"
    return trimmed.substr(open, trimmed.size() - open - close);
}

size_t Occurrences(const std::string& line, const std::string& marker)
{
    size_t count = 0;
    for (size_t at = line.find(marker); at != std::string::npos; at = line.find(marker, at + 1))
        ++count;
    return count;
}

// Markup whose content is not part of the document's elements: what stands inside is text, even
// when it looks like a key or an array.
struct Hidden {
    const char* open;
    const char* close;
};
const Hidden kHidden[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!DOCTYPE", ">"}};
const int kDoctype = 3;

// Where the scan stands between lines: outside (kind -1) or inside hidden markup of kHidden[kind];
// in a document type declaration, how deep in its bracketed internal subset.
struct HiddenState {
    int kind = -1;
    int brackets = 0;
};

bool StartsAt(const std::string& line, size_t pos, const char* text)
{
    return line.compare(pos, std::char_traits<char>::length(text), text) == 0;
}

// The line with every character inside a comment, CDATA section, processing instruction or
// document type declaration replaced by '\0'.
std::string Masked(const std::string& line, HiddenState& state)
{
    std::string masked = line;
    size_t pos = 0;
    while (pos < line.size()) {
        if (state.kind < 0) {
            for (int h = 0; h < static_cast<int>(std::size(kHidden)) && state.kind < 0; ++h)
                if (StartsAt(line, pos, kHidden[h].open))
                    state = HiddenState{h, 0};
            if (state.kind < 0) {
                ++pos;
                continue;
            }
            const size_t len = std::char_traits<char>::length(kHidden[state.kind].open);
            masked.replace(pos, len, len, '\0');
            pos += len;
            continue;
        }
        if (state.kind == kDoctype && (line[pos] == '[' || line[pos] == ']')) {
            state.brackets += line[pos] == '[' ? 1 : (state.brackets > 0 ? -1 : 0);
            masked[pos++] = '\0';
            continue;
        }
        const char* close = kHidden[state.kind].close;
        const size_t len = std::char_traits<char>::length(close);
        if (state.brackets == 0 && StartsAt(line, pos, close)) {
            masked.replace(pos, len, len, '\0');
            pos += len;
            state = HiddenState();
        } else {
            masked[pos++] = '\0';
        }
    }
    return masked;
}

} // namespace

CBundlePlist::CBundlePlist(const std::string& content)
{
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line))
        m_lines.push_back(line);
    Scan();
}

void CBundlePlist::Scan()
{
    m_valid = false;
    // Markers count only outside comments and the like; the array's own lines must lie wholly
    // outside them.
    std::vector<std::string> masked;
    std::vector<bool> plain;
    HiddenState hidden;
    for (const std::string& line : m_lines) {
        masked.push_back(Masked(line, hidden));
        plain.push_back(masked.back() == line);
    }
    for (int k = 0; k < kArrays; ++k) {
        Array& array = m_arrays[k];
        array = Array();
        size_t keyLine = m_lines.size(), keys = 0;
        for (size_t i = 0; i < m_lines.size(); ++i) {
            const size_t n = Occurrences(masked[i], kKeys[k]);
            if (n != 0)
                keyLine = i;
            keys += n;
        }
        if (keys != 1)
            return; // none, or a second key of the same name: which one pcscd reads is unclear
        if (keyLine + 1 >= m_lines.size() || !plain[keyLine + 1] ||
            Trimmed(m_lines[keyLine + 1]) != "<array>")
            return;
        array.openLine = keyLine + 1;
        size_t i = array.openLine + 1;
        for (; i < m_lines.size(); ++i) {
            if (!plain[i])
                return;
            const std::string t = Trimmed(m_lines[i]);
            if (t == "</array>")
                break;
            if (t.empty())
                continue;
            if (!IsStringElement(t))
                return;
            array.elements.push_back(i);
        }
        if (i == m_lines.size())
            return; // the array is never closed
    }
    // Two keys on one line would share one array.
    if (m_arrays[kVendor].openLine == m_arrays[kProduct].openLine ||
        m_arrays[kVendor].openLine == m_arrays[kName].openLine ||
        m_arrays[kProduct].openLine == m_arrays[kName].openLine)
        return;
    m_valid = m_arrays[kVendor].elements.size() == m_arrays[kProduct].elements.size() &&
              m_arrays[kVendor].elements.size() == m_arrays[kName].elements.size();
}

bool CBundlePlist::HasReaderArrays() const
{
    return m_valid;
}

size_t CBundlePlist::ReaderCount() const
{
    return m_valid ? m_arrays[kVendor].elements.size() : 0;
}

bool CBundlePlist::IsListed(const ReaderModel& model) const
{
    if (!m_valid)
        return false;
    // Ids are numbers: 0x72f is the same vendor as 0x072F.
    unsigned long vendor = 0, product = 0;
    if (!UsbIdValue(model.vendorId, vendor) || !UsbIdValue(model.productId, product))
        return false;
    const Array &vendors = m_arrays[kVendor], &products = m_arrays[kProduct];
    for (size_t n = 0; n < vendors.elements.size(); ++n) {
        unsigned long v = 0, p = 0;
        if (UsbIdValue(ElementText(Trimmed(m_lines[vendors.elements[n]])), v) && v == vendor &&
            UsbIdValue(ElementText(Trimmed(m_lines[products.elements[n]])), p) && p == product)
            return true;
    }
    return false;
}

void CBundlePlist::Insert(const ReaderModel& model)
{
    if (!m_valid)
        return;
    const std::string entries[kArrays] = {"\t\t" + StringElement(model.vendorId),
                                          "\t\t" + StringElement(model.productId),
                                          "\t\t" + StringElement(XmlEscape(model.friendlyName))};
    // From the last array up, so that the earlier arrays' line numbers stay right.
    int order[kArrays] = {kVendor, kProduct, kName};
    for (int a = 0; a < kArrays; ++a)
        for (int b = a + 1; b < kArrays; ++b)
            if (m_arrays[order[b]].openLine > m_arrays[order[a]].openLine)
                std::swap(order[a], order[b]);
    for (int k : order)
        m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(m_arrays[k].openLine) + 1,
                       entries[k]);
    Scan();
}

std::string CBundlePlist::Text() const
{
    std::string text;
    for (const std::string& line : m_lines) {
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace ifdenrol
