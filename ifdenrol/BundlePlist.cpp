#include "BundlePlist.h"

#include <sstream>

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
    for (int k = 0; k < kArrays; ++k) {
        Array& array = m_arrays[k];
        array = Array();
        size_t keyLine = m_lines.size();
        for (size_t i = 0; i < m_lines.size(); ++i) {
            if (m_lines[i].find(kKeys[k]) == std::string::npos)
                continue;
            if (keyLine != m_lines.size())
                return; // a second key of the same name: which one pcscd reads is unclear
            keyLine = i;
        }
        if (keyLine + 1 >= m_lines.size() || Trimmed(m_lines[keyLine + 1]) != "<array>")
            return;
        array.openLine = keyLine + 1;
        size_t i = array.openLine + 1;
        for (; i < m_lines.size(); ++i) {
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
    const std::string vendor = StringElement(model.vendorId);
    const std::string product = StringElement(model.productId);
    const Array &vendors = m_arrays[kVendor], &products = m_arrays[kProduct];
    for (size_t n = 0; n < vendors.elements.size(); ++n)
        if (Trimmed(m_lines[vendors.elements[n]]) == vendor &&
            Trimmed(m_lines[products.elements[n]]) == product)
            return true;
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
