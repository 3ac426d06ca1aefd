// libFuzzer entry: the fuzzer's bytes are a driver bundle's Info.plist, and the installer's edit
// runs on them for a few reader models. The edit must refuse, or give a file that differs from
// the input only by the three new lines; when the input is a property list with the three reader
// arrays, the result must be one too, with the new model in front of the old arrays.
// The property list is read by a small XML reader of its own here, independent of the
// installer's line scan.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Enrol.h"
#include "ReaderModel.h"

namespace {

struct Node {
    std::string name;
    std::string text; // character data directly inside, entities decoded, CDATA included
    std::vector<std::unique_ptr<Node>> children;
};

// A well-formedness reader for the XML a property list uses: declaration, comments, processing
// instructions, a document type without internal subset, elements with attributes, character
// and entity references, CDATA. No namespaces, no DTD entities.
class CXmlReader {
public:
    explicit CXmlReader(const std::string& text) : m_text(text) {}

    std::unique_ptr<Node> Parse()
    {
        bool doctype = false;
        for (;;) {
            SkipBlanks();
            if (Starts("<?")) {
                if (!SkipPi())
                    return nullptr;
            } else if (Starts("<!--")) {
                if (!SkipComment())
                    return nullptr;
            } else if (Starts("<!DOCTYPE") && !doctype) {
                doctype = true;
                const size_t end = m_text.find('>', m_pos);
                if (end == std::string::npos || m_text.find('[', m_pos) < end)
                    return nullptr;
                m_pos = end + 1;
            } else {
                break;
            }
        }
        auto root = std::make_unique<Node>();
        if (!Starts("<") || !Element(*root, 0))
            return nullptr;
        for (;;) {
            SkipBlanks();
            if (m_pos == m_text.size())
                return root;
            if (Starts("<?")) {
                if (!SkipPi())
                    return nullptr;
            } else if (Starts("<!--")) {
                if (!SkipComment())
                    return nullptr;
            } else {
                return nullptr;
            }
        }
    }

private:
    bool Starts(const char* s) const { return m_text.compare(m_pos, std::strlen(s), s) == 0; }

    static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    void SkipBlanks()
    {
        while (m_pos < m_text.size() && Blank(m_text[m_pos]))
            ++m_pos;
    }

    bool SkipPi()
    {
        const size_t end = m_text.find("?>", m_pos + 2);
        if (end == std::string::npos)
            return false;
        m_pos = end + 2;
        return true;
    }

    bool SkipComment()
    {
        const size_t end = m_text.find("--", m_pos + 4);
        if (end == std::string::npos || m_text.compare(end, 3, "-->") != 0)
            return false; // "--" inside a comment is not allowed
        m_pos = end + 3;
        return true;
    }

    bool Name(std::string& name)
    {
        const size_t start = m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            const bool first =
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
            const bool later = first || (c >= '0' && c <= '9') || c == '-' || c == '.';
            if (!(m_pos == start ? first : later))
                break;
            ++m_pos;
        }
        name = m_text.substr(start, m_pos - start);
        return !name.empty();
    }

    // At '&': appends the decoded reference.
    bool Reference(std::string& out)
    {
        const size_t end = m_text.find(';', m_pos);
        if (end == std::string::npos || end - m_pos > 12)
            return false;
        const std::string ref = m_text.substr(m_pos + 1, end - m_pos - 1);
        m_pos = end + 1;
        static const std::map<std::string, char> named = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        const auto it = named.find(ref);
        if (it != named.end()) {
            out += it->second;
            return true;
        }
        if (ref.size() < 2 || ref[0] != '#')
            return false;
        const bool hex = ref[1] == 'x';
        const std::string digits = ref.substr(hex ? 2 : 1);
        if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF"
                                                           : "0123456789") != std::string::npos)
            return false;
        const unsigned long cp = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
        if (cp == 0 || cp > 0x10FFFF || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r'))
            return false;
        // Kept as a marker of its own: the checks below compare texts, not code points.
        out += "&#" + std::to_string(cp) + ";";
        return true;
    }

    bool Element(Node& node, int depth)
    {
        if (depth > 100)
            return false;
        ++m_pos; // '<'
        if (!Name(node.name))
            return false;
        for (;;) {
            const size_t before = m_pos;
            SkipBlanks();
            if (Starts("/>")) {
                m_pos += 2;
                return true;
            }
            if (Starts(">")) {
                ++m_pos;
                break;
            }
            std::string attr, value;
            if (m_pos == before || !Name(attr))
                return false;
            SkipBlanks();
            if (!Starts("="))
                return false;
            ++m_pos;
            SkipBlanks();
            if (m_pos >= m_text.size() || (m_text[m_pos] != '"' && m_text[m_pos] != '\''))
                return false;
            const char quote = m_text[m_pos++];
            while (m_pos < m_text.size() && m_text[m_pos] != quote) {
                if (m_text[m_pos] == '<')
                    return false;
                if (m_text[m_pos] == '&') {
                    if (!Reference(value))
                        return false;
                } else {
                    ++m_pos;
                }
            }
            if (m_pos >= m_text.size())
                return false;
            ++m_pos;
        }
        for (;;) {
            if (m_pos >= m_text.size())
                return false;
            if (Starts("</")) {
                m_pos += 2;
                std::string name;
                if (!Name(name) || name != node.name)
                    return false;
                SkipBlanks();
                if (!Starts(">"))
                    return false;
                ++m_pos;
                return true;
            }
            if (Starts("<!--")) {
                if (!SkipComment())
                    return false;
            } else if (Starts("<![CDATA[")) {
                const size_t end = m_text.find("]]>", m_pos + 9);
                if (end == std::string::npos)
                    return false;
                node.text += m_text.substr(m_pos + 9, end - m_pos - 9);
                m_pos = end + 3;
            } else if (Starts("<?")) {
                if (!SkipPi())
                    return false;
            } else if (Starts("<")) {
                node.children.push_back(std::make_unique<Node>());
                if (!Element(*node.children.back(), depth + 1))
                    return false;
            } else if (Starts("]]>")) {
                return false;
            } else if (m_text[m_pos] == '&') {
                if (!Reference(node.text))
                    return false;
            } else {
                node.text += m_text[m_pos++];
            }
        }
    }

    const std::string& m_text;
    size_t m_pos = 0;
};

bool OnlyBlanks(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

const char* const kKeys[] = {"ifdVendorID", "ifdProductID", "ifdFriendlyName"};

// The property list's view: whether it is a valid property list at all, and the three reader
// arrays when each key occurs once, followed by an array of strings, and the lengths agree.
struct Plist {
    bool valid = false;
    bool arrays = false;
    std::vector<std::string> lists[3];
};

class CPlistChecker {
public:
    Plist Check(const std::string& text)
    {
        Plist plist;
        std::unique_ptr<Node> root = CXmlReader(text).Parse();
        if (!root || root->name != "plist" || !OnlyBlanks(root->text) ||
            root->children.size() != 1 || !Value(*root->children[0]))
            return plist;
        plist.valid = true;
        for (int k = 0; k < 3; ++k) {
            if (m_found[k] != 1 || !m_arrays[k])
                return plist;
            plist.lists[k] = m_lists[k];
        }
        plist.arrays = plist.lists[0].size() == plist.lists[1].size() &&
                       plist.lists[0].size() == plist.lists[2].size();
        return plist;
    }

private:
    static bool Leaf(const Node& n) { return n.children.empty(); }

    bool Value(const Node& n)
    {
        if (n.name == "string" || n.name == "integer" || n.name == "real" || n.name == "date" ||
            n.name == "data")
            return Leaf(n);
        if (n.name == "true" || n.name == "false")
            return Leaf(n) && n.text.empty();
        if (n.name == "array") {
            if (!OnlyBlanks(n.text))
                return false;
            for (const auto& c : n.children)
                if (!Value(*c))
                    return false;
            return true;
        }
        if (n.name != "dict" || !OnlyBlanks(n.text) || n.children.size() % 2 != 0)
            return false;
        for (size_t i = 0; i < n.children.size(); i += 2) {
            const Node& key = *n.children[i];
            const Node& value = *n.children[i + 1];
            if (key.name != "key" || !Leaf(key) || !Value(value))
                return false;
            for (int k = 0; k < 3; ++k) {
                if (key.text != kKeys[k])
                    continue;
                ++m_found[k];
                m_arrays[k] = value.name == "array";
                m_lists[k].clear();
                for (const auto& c : value.children) {
                    m_arrays[k] = m_arrays[k] && c->name == "string";
                    m_lists[k].push_back(c->text);
                }
            }
        }
        return true;
    }

    int m_found[3] = {0, 0, 0};
    bool m_arrays[3] = {false, false, false};
    std::vector<std::string> m_lists[3];
};

// Hexadecimal text with "0x" or "0X", as the installer's numbers; -1 for any other text.
long IdNumber(const std::string& text)
{
    if (text.size() < 3 || text.size() > 40 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return -1;
    long value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        value = value * 16 + d;
        if (value > 0xFFFF)
            return -1;
    }
    return value;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

[[noreturn]] void Fault(const char* what)
{
    std::fprintf(stderr, "ifdenrol edit fault: %s\n", what);
    std::abort();
}

void CheckEdit(const std::string& input, const Plist& before, const ifdenrol::ReaderModel& model)
{
    std::string edited;
    const ifdenrol::EditResult result = ifdenrol::AddReaderModel(input, model, edited);
    const std::string entries[3] = {model.vendorId, model.productId,
                                    ifdenrol::XmlEscape(model.friendlyName)};

    bool listed = false;
    for (size_t i = 0; before.arrays && i < before.lists[0].size(); ++i)
        listed = listed || (IdNumber(before.lists[0][i]) == IdNumber(model.vendorId) &&
                            IdNumber(before.lists[1][i]) == IdNumber(model.productId));
    if (result == ifdenrol::EditResult::kListed && before.arrays && !listed)
        Fault("refused as listed, but the pair is not in the arrays");
    if (result == ifdenrol::EditResult::kAdded && listed)
        Fault("added a pair that the arrays list already");
    // The edit checks its own result; a file it accepts must never fail that check.
    if (result == ifdenrol::EditResult::kNotEdited)
        Fault("an accepted file failed the check after the edit");
    if (result != ifdenrol::EditResult::kAdded) {
        if (!edited.empty())
            Fault("a refused edit produced text");
        return;
    }

    // The result is the input's lines with one line added for each array, every line ended.
    const std::vector<std::string> in = Lines(input), out = Lines(edited);
    if (edited.empty() || edited.back() != '\n' || out.size() != in.size() + 3)
        Fault("the edit did not add exactly three lines");
    // The arrays may stand in any order, and so may their new lines.
    size_t i = 0;
    bool used[3] = {false, false, false};
    for (const std::string& line : out) {
        if (i < in.size() && line == in[i]) {
            ++i;
            continue;
        }
        int k = 0;
        while (k < 3 && (used[k] || line != "\t\t<string>" + entries[k] + "</string>"))
            ++k;
        if (k == 3)
            Fault("a line other than the new entries changed");
        used[k] = true;
    }

    if (!before.valid)
        return; // an input that is no property list is not made one by an edit
    const Plist after = CPlistChecker().Check(edited);
    if (!before.arrays)
        Fault("added to a property list that has no three reader arrays");
    if (!after.valid || !after.arrays)
        Fault("the edited property list does not parse with three arrays");
    const std::string expected[3] = {model.vendorId, model.productId, model.friendlyName};
    for (int k = 0; k < 3; ++k) {
        const std::vector<std::string>& a = after.lists[k];
        if (a.size() != before.lists[k].size() + 1 || a[0] != expected[k] ||
            !std::equal(a.begin() + 1, a.end(), before.lists[k].begin()))
            Fault("an array is not the new entry followed by the old array");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const Plist before = CPlistChecker().Check(input);
    // One model that the seeds list under another spelling, one that is new everywhere; the
    // names carry what a comment or the markup would not survive.
    static const ifdenrol::ReaderModel models[] = {
        {"0x072f", "0x90CC", "Fuzz -- <Reader> & ]]> \"one\""},
        {"0x1", "0xFFFF", "B --> <!-- &amp;"},
    };
    for (const ifdenrol::ReaderModel& model : models)
        CheckEdit(input, before, model);
    return 0;
}
