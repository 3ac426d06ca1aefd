/*
 * Holds an attribute's value in an owned buffer that is wiped on release, and compares and matches
 * attributes. A change has two steps: PrepareValue checks and allocates, which may throw, and
 * CommitValue then installs the value without failing; ReplaceValue joins them, and
 * DiscardPrepared drops a prepared value that is not to be committed. A null pValue means no
 * value, as distinct from an empty value, which has a pointer and length 0.
 */
#include "objects/Attribute.h"

#include <new>
#include <string.h>

#include "services/ckExcept.h"

template bool ValueEqual<unsigned char>(const CK_ATTRIBUTE*, const unsigned char&);
template bool ValueEqual<int>(const CK_ATTRIBUTE*, const int&);
template bool ValueEqual<unsigned long>(const CK_ATTRIBUTE*, const unsigned long&);

// The types listed follow their own rules in this code: new values of 0, 4 or 8 bytes, no
// enlargement, and matching by number instead of by bytes. Adding a type here changes all of
// these.
bool IsULongAttributeType(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_LEN:
        return true;
    default:
        return false;
    }
}

// out is written on success alone. The bytes go through memcpy because pValue need not be aligned
// for an integer.
bool ReadULongValue(const CK_ATTRIBUTE& attribute, CK_ULONG& out)
{
    if (attribute.pValue == nullptr)
        return false;
    if (attribute.ulValueLen == sizeof(uint32_t)) {
        uint32_t v;
        std::memcpy(&v, attribute.pValue, sizeof v);
        out = v;
        return true;
    }
    if (attribute.ulValueLen == sizeof(uint64_t)) {
        uint64_t v;
        std::memcpy(&v, attribute.pValue, sizeof v);
        out = static_cast<CK_ULONG>(v);
        return true;
    }
    return false;
}

namespace {

// A CK_ULONG-valued holder takes no value but one of 4 or 8 bytes (or an empty one).
void CheckULongLength(CK_ATTRIBUTE_TYPE type, unsigned long length)
{
    if (IsULongAttributeType(type) && length != 0 && length != 4 && length != 8)
        throw ckeAttributeValueInvalid();
}

// A length without bytes behind it is a malformed template entry.
void CheckValuePointer(const void* value, unsigned long length)
{
    if (value == nullptr && length != 0)
        throw ckeAttributeValueInvalid();
}

} // namespace

// Takes the value unchecked: a null value with length 8 gives eight zero bytes, and a non-null
// value of length 0 gets a one-byte buffer so that pValue is not null. A maximum below length is
// raised to it.
CAttribute::CAttribute(CK_ULONG t, CK_ULONG flags, const void* value, CK_ULONG length,
                       CK_ULONG maximumLength)
    : CK_ATTRIBUTE{t, nullptr, 0}, m_accessFlags(flags), m_maximumLength(maximumLength)
{
    if (length != 0 || value != nullptr) {
        m_capacity = length != 0 ? length : 1;
        pValue = new unsigned char[m_capacity]();
        ulValueLen = length;
        if (value != nullptr && length != 0)
            std::memcpy(pValue, value, length);
    }
    if (m_maximumLength < length)
        m_maximumLength = length;
}

CAttribute::CAttribute(const CAttribute& other)
    : CK_ATTRIBUTE{other.type, nullptr, 0}, m_accessFlags(other.m_accessFlags),
      m_maximumLength(other.m_maximumLength), m_recordOffset(other.m_recordOffset),
      m_recordRoom(other.m_recordRoom), m_storeInFile(other.m_storeInFile)
{
    // The copy gets its own buffer, sized by the value's length, so spare capacity is not carried
    // over.
    if (other.pValue != nullptr) {
        m_capacity = other.ulValueLen != 0 ? other.ulValueLen : 1;
        pValue = new unsigned char[m_capacity]();
        std::memcpy(pValue, other.pValue, other.ulValueLen);
        ulValueLen = other.ulValueLen;
    }
}

CAttribute::~CAttribute()
{
    ReleaseBuffer();
}

void CAttribute::ReleaseBuffer() noexcept
{
    if (pValue != nullptr) {
        // Wipes the full capacity, which can exceed ulValueLen after a shorter value was stored.
        explicit_bzero(pValue, m_capacity);
        delete[] static_cast<unsigned char*>(pValue);
    }
    pValue = nullptr;
    ulValueLen = 0;
    m_capacity = 0;
}

// Changes nothing in the holder. When the current buffer will be reused, the result has just the
// caller's pointer, so the source must stay valid and the holder unchanged until CommitValue.
CAttribute::CPrepared CAttribute::PrepareValue(const void* value, unsigned long length) const
{
    CheckNewValue(value, length);
    CPrepared p;
    p.length = length;
    p.source = value;
    // Compares with the current length, not the capacity: after 16 bytes were replaced by 8, a
    // value of 12 still gets a fresh buffer.
    if (length > ulValueLen) {
        // A longer value gets a fresh zeroed buffer; the old one goes at commit.
        p.buffer = new unsigned char[length]();
        p.capacity = length;
        std::memcpy(p.buffer, value, length);
    } else if (length == 0 && value != nullptr && pValue == nullptr) {
        // An empty value is still a value: it needs a buffer to point at, unlike no value.
        p.buffer = new unsigned char[1]();
        p.capacity = 1;
    }
    return p;
}

void CAttribute::CommitValue(CPrepared& p) noexcept
{
    if (p.length == 0 && p.source == nullptr) {
        // No value at all: the holder gives its buffer up.
        ReleaseBuffer();
    } else if (p.buffer != nullptr) {
        // The new bytes were copied in PrepareValue, so the old buffer can go first even if the
        // source pointed into it.
        ReleaseBuffer();
        pValue = p.buffer;
        m_capacity = p.capacity;
        ulValueLen = p.length;
        // The holder owns the buffer now; a later DiscardPrepared finds nothing to free.
        p.buffer = nullptr;
    } else {
        // The value fits: reuse the buffer and wipe what the old value leaves behind.
        std::memmove(pValue, p.source, p.length);
        // When 5 bytes replace 16, bytes 5 to 15 are zeroed. The memmove before this permits a
        // source inside the holder's own buffer.
        if (m_capacity > p.length)
            explicit_bzero(static_cast<unsigned char*>(pValue) + p.length, m_capacity - p.length);
        ulValueLen = p.length;
    }
    // An open holder's room grows to its longest value; a fixed holder accepts no length above
    // its maximum, so this never changes it.
    if (m_maximumLength < p.length)
        m_maximumLength = p.length;
}

void CAttribute::DiscardPrepared(CPrepared& p) noexcept
{
    if (p.buffer != nullptr) {
        explicit_bzero(p.buffer, p.capacity);
        delete[] p.buffer;
    }
    p.buffer = nullptr;
}

void CAttribute::ReplaceValue(const void* value, unsigned long length)
{
    CPrepared p = PrepareValue(value, length);
    CommitValue(p);
}

void CAttribute::CheckNewValue(const void* value, unsigned long length) const
{
    CheckValuePointer(value, length);
    CheckULongLength(type, length);
}

// The returned maximum is read after the commit, so it includes any growth caused by this value.
unsigned long CAttribute::SetValue(const void* value, unsigned long length)
{
    ReplaceValue(value, length);
    return m_maximumLength;
}

bool CAttribute::ShouldBeEnlarged(unsigned long length) const
{
    if (IsULongAttributeType(type))
        return false;
    // A maximum of 16 gives true for 20 bytes and false for 16.
    return m_maximumLength < length;
}

void CFixedAttribute::CheckNewValue(const void* value, unsigned long length) const
{
    CAttribute::CheckNewValue(value, length);
    // Number types have passed the 0, 4 or 8 byte check already; other types must be empty or
    // exactly m_maximumLength long.
    if (!IsULongAttributeType(type) && length != 0 && length != m_maximumLength)
        throw ckeAttributeValueInvalid();
}

unsigned long CFixedAttribute::SetValue(const void* value, unsigned long length)
{
    ReplaceValue(value, length);
    return m_maximumLength;
}

// A fixed holder cannot grow, so a differing length raises an exception instead of returning true.
bool CFixedAttribute::ShouldBeEnlarged(unsigned long length) const
{
    if (IsULongAttributeType(type) || length == m_maximumLength)
        return false;
    throw ckeAttributeValueInvalid();
}

// Orders by type, then no value before a value, then length, then bytes. Length comes before
// content, so the single byte FF sorts before 00 00. The number 3 stored in 4 bytes and in 8 bytes
// counts as different here, unlike in Matching.
int CompCkAttrib(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    if (a.type < b.type)
        return -1;
    if (a.type > b.type)
        return 1;
    if (a.pValue == nullptr && b.pValue == nullptr)
        return 0;
    if (a.pValue == nullptr)
        return -1;
    if (b.pValue == nullptr)
        return 1;
    if (a.ulValueLen < b.ulValueLen)
        return -1;
    if (a.ulValueLen > b.ulValueLen)
        return 1;
    int c = a.ulValueLen ? std::memcmp(a.pValue, b.pValue, a.ulValueLen) : 0;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool operator<(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    return CompCkAttrib(a, b) < 0;
}
bool operator==(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    return CompCkAttrib(a, b) == 0;
}
bool operator!=(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    return CompCkAttrib(a, b) != 0;
}

bool Matching(CK_ATTRIBUTE attribute, CK_ATTRIBUTE row)
{
    if (attribute.type != row.type)
        return false;
    // A missing value on either side acts as a wildcard once the types agree.
    if (attribute.pValue == nullptr || row.pValue == nullptr)
        return true;
    if (IsULongAttributeType(attribute.type)) {
        CK_ULONG a, r;
        if (!ReadULongValue(attribute, a) || !ReadULongValue(row, r))
            return false;
        // Comparing the low 32 bits lets 4-byte and 8-byte forms match: FFFFFFFF in 4 bytes equals
        // eight bytes of FF.
        return (a & 0xFFFFFFFFUL) == (r & 0xFFFFFFFFUL);
    }
    return attribute.ulValueLen == row.ulValueLen &&
           (attribute.ulValueLen == 0 ||
            std::memcmp(attribute.pValue, row.pValue, row.ulValueLen) == 0);
}
