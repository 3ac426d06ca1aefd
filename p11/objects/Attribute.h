#pragma once
// Attribute holders of PKCS#11 objects and the comparison helpers on plain CK_ATTRIBUTE records.
#include <cstdint>
#include <cstring>

#include "services/zetPkcs11.h"

// Access flags of an attribute holder.
enum : CK_ULONG {
    ATTR_SENSITIVE = 0x01,           // CanExtract refuses the value of a sensitive key
    ATTR_CARRIED = 0x02,             // kept with the stored record, tested by nobody
    ATTR_READ_ONLY = 0x04,           // refused in templates and by CanModify
    ATTR_MODIFIABLE = 0x10,          // CanModify may allow a change
    ATTR_ONLY_TO_TRUE = 0x20,        // with ATTR_MODIFIABLE: a change must set TRUE
    ATTR_ONLY_TO_FALSE = 0x40,       // with ATTR_MODIFIABLE: a change must set FALSE
    ATTR_REQUIRED_CREATE = 0x100,    // a creation template must hold the type
    ATTR_FORBIDDEN_CREATE = 0x200,   // a creation template must not hold the type
    ATTR_REQUIRED_GENERATE = 0x400,  // a generation template must hold the type
    ATTR_FORBIDDEN_GENERATE = 0x800, // a generation template must not hold the type
};

// The attribute types whose value is one CK_ULONG: compared on their low 32 bits and accepted
// only as 4 or 8 bytes.
bool IsULongAttributeType(CK_ATTRIBUTE_TYPE type);

// Reads the CK_ULONG value of a 4- or 8-byte attribute value; false (and out untouched) for any
// other length or a missing value, so that no reader goes past ulValueLen.
bool ReadULongValue(const CK_ATTRIBUTE& attribute, CK_ULONG& out);

// A value holder. The holder owns pValue; every buffer it gives up is wiped first, because the
// same holder class keeps private-key components and secret-key values. A holder has no value
// (pValue null) or a value of ulValueLen bytes; an empty value (length 0) still points at a
// buffer, so that comparisons and searches tell it from no value.
class CAttribute : public CK_ATTRIBUTE {
public:
    CAttribute(CK_ULONG type, CK_ULONG flags, const void* value, CK_ULONG length,
               CK_ULONG maximumLength);
    CAttribute(const CAttribute& other);
    CAttribute& operator=(const CAttribute&) = delete;
    virtual ~CAttribute();

    // Replaces the value (a null value of length 0 leaves the holder without one); returns the
    // maximum length afterwards. The holder is unchanged when the call fails.
    virtual unsigned long SetValue(const void* value, unsigned long length);
    // Whether a value of this length needs more room than the holder reserved.
    virtual bool ShouldBeEnlarged(unsigned long length) const;
    // Throws what SetValue would throw for this value, without changing anything.
    virtual void CheckNewValue(const void* value, unsigned long length) const;

    const CK_ATTRIBUTE& ckAttrib() const { return *this; }
    CK_ULONG AccessFlags() const { return m_accessFlags; }
    bool HasFlag(CK_ULONG flag) const { return (m_accessFlags & flag) != 0; }
    CK_ULONG MaximumLength() const { return m_maximumLength; }
    // What an attribute record read from a card file sets: the low byte of the access flags and
    // the room the record reserves for the value.
    void SetFlagByte(unsigned char flags) { m_accessFlags = (m_accessFlags & ~0xFFUL) | flags; }
    void SetMaximumLength(CK_ULONG maximumLength) { m_maximumLength = maximumLength; }
    CK_ULONG RecordOffset() const { return m_recordOffset; }
    void SetRecordOffset(CK_ULONG offset) { m_recordOffset = offset; }
    // The value bytes the record in the card file has room for, as last written or read there
    // (0 while the attribute has no record). Setting a longer value raises the maximum length in
    // memory, never this room: an in-place rewrite on the card is bounded by it.
    CK_ULONG RecordRoom() const { return m_recordRoom; }
    void SetRecordRoom(CK_ULONG room) { m_recordRoom = room; }
    bool StoreInFile() const { return m_storeInFile; }
    void SetStoreInFile(bool store) { m_storeInFile = store; }

    // Two-step change used to apply a whole template or nothing: PrepareValue allocates (and may
    // throw), CommitValue only swaps buffers and cannot fail.
    struct CPrepared {
        unsigned char* buffer = nullptr; // a fresh buffer when the value does not fit
        const void* source = nullptr;    // the value, copied in place when it fits
        CK_ULONG length = 0;
        CK_ULONG capacity = 0;
    };
    CPrepared PrepareValue(const void* value, unsigned long length) const;
    void CommitValue(CPrepared& prepared) noexcept;
    static void DiscardPrepared(CPrepared& prepared) noexcept;

protected:
    void ReplaceValue(const void* value, unsigned long length);

    CK_ULONG m_accessFlags;
    CK_ULONG m_maximumLength;
    CK_ULONG m_recordOffset = 0;
    CK_ULONG m_recordRoom = 0;
    bool m_storeInFile = true;

private:
    void ReleaseBuffer() noexcept;
    CK_ULONG m_capacity = 0; // bytes allocated behind pValue
};

// A holder whose value has one fixed length (flags, dates, the CK_ULONG-valued types, hashes).
class CFixedAttribute : public CAttribute {
public:
    using CAttribute::CAttribute;
    unsigned long SetValue(const void* value, unsigned long length) override;
    bool ShouldBeEnlarged(unsigned long length) const override;
    void CheckNewValue(const void* value, unsigned long length) const override;
};

// Order of attribute records: type, then presence of a value, then length, then bytes.
int CompCkAttrib(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b);
bool operator<(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b);
bool operator==(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b);
bool operator!=(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b);

// Whether attribute satisfies row: same type, and either side without a value, or equal values
// (CK_ULONG-valued types on their low 32 bits).
bool Matching(CK_ATTRIBUTE attribute, CK_ATTRIBUTE row);

// The value of attribute is exactly the bytes of value (false for a missing attribute or value,
// or another length).
template <typename T>
bool ValueEqual(const CK_ATTRIBUTE* attribute, const T& value)
{
    if (attribute == nullptr || attribute->pValue == nullptr || attribute->ulValueLen != sizeof(T))
        return false;
    return std::memcmp(attribute->pValue, &value, sizeof(T)) == 0;
}
extern template bool ValueEqual<unsigned char>(const CK_ATTRIBUTE*, const unsigned char&);
extern template bool ValueEqual<int>(const CK_ATTRIBUTE*, const int&);
extern template bool ValueEqual<unsigned long>(const CK_ATTRIBUTE*, const unsigned long&);
