#pragma once
// BER-style tag-length-value data objects (ISO 7816-4) for the file control templates and the
// key-data records of the NIMBA object-creation commands. A record is one object holding its
// sub-records and values as members; the element list and the tag map only point at them.
#include <cstdint>
#include <map>
#include <vector>

#include "services/WipedBytes.h"

class TLVBuffer;

// Read position in a TLVBuffer.
class ConstTLVBufferIterator {
public:
    ConstTLVBufferIterator() = default;
    uint8_t operator*() const;
    ConstTLVBufferIterator operator++(int);
    bool equals(const ConstTLVBufferIterator& other) const
    {
        return m_buffer == other.m_buffer && m_pos == other.m_pos;
    }
    std::size_t position() const { return m_pos; }

private:
    friend class TLVBuffer;
    ConstTLVBufferIterator(const TLVBuffer* buffer, std::size_t pos) : m_buffer(buffer), m_pos(pos)
    {}
    const TLVBuffer* m_buffer = nullptr;
    std::size_t m_pos = 0;
};

// Octet buffer the records encode into and decode from. It may hold key values, so its storage
// is wiped when released.
class TLVBuffer {
public:
    using ConstTLVBufferIterator = ::ConstTLVBufferIterator;
    class TLVBufferOutOfRangeError {};

    TLVBuffer() = default;
    TLVBuffer(const uint8_t* data, std::size_t length);

    void WriteOneOctet(uint8_t octet) { m_data.push_back(octet); }
    void WriteOctets(const uint8_t* data, std::size_t length);
    const uint8_t* GetData() const { return m_data.data(); }
    uint32_t GetSize() const { return static_cast<uint32_t>(m_data.size()); }

    ConstTLVBufferIterator const_begin() const { return ConstTLVBufferIterator(this, 0); }
    ConstTLVBufferIterator const_end() const { return ConstTLVBufferIterator(this, m_data.size()); }
    // The byte at the position; the position moves on. At the end: TLVBufferOutOfRangeError.
    uint8_t ReadOneOctet(ConstTLVBufferIterator& it) const;

private:
    friend class ::ConstTLVBufferIterator;
    OSServices::WipedBytes m_data;
};

class TLVError {
public:
    virtual ~TLVError() = default;
};

class WritableObject {
public:
    WritableObject() = default;
    WritableObject(const WritableObject&) {}
    WritableObject& operator=(const WritableObject&) { return *this; }
    virtual ~WritableObject() = default;
    virtual uint32_t GetSizeInOctets() const = 0;
    virtual void Encode(TLVBuffer& buffer) const = 0;
    // Reads this part at the position, never more than `limit` octets; returns the octets consumed.
    virtual uint32_t Decode(const TLVBuffer& buffer, ConstTLVBufferIterator& it,
                            uint32_t limit) = 0;
};

class TLVTag : public WritableObject {
public:
    TLVTag() = default;
    TLVTag(int16_t tag);
    TLVTag(const TLVTag& other) = default;
    TLVTag& operator=(const TLVTag& other) = default;

    uint32_t GetNumber() const;
    uint32_t GetSizeInOctets() const override { return m_octets; }
    void Encode(TLVBuffer& buffer) const override;
    uint32_t Decode(const TLVBuffer& buffer, ConstTLVBufferIterator& it, uint32_t limit) override;

private:
    uint32_t m_octets = 1;
    uint8_t m_first = 0;
    uint8_t m_second = 0;
};

bool operator<(const TLVTag& a, const TLVTag& b);

class TLVLength : public WritableObject {
public:
    TLVLength() = default;
    explicit TLVLength(uint32_t length) : m_length(length) {}

    uint32_t GetLength() const { return m_length; }
    uint32_t GetSizeInOctets() const override;
    void Encode(TLVBuffer& buffer) const override;
    uint32_t Decode(const TLVBuffer& buffer, ConstTLVBufferIterator& it, uint32_t limit) override;

private:
    uint32_t m_length = 0;
};

class TLVValue : public WritableObject {};

class TLVDynamicStringValue : public TLVValue {
public:
    class IllegalSizeClass : public TLVError {};

    // The value starts as `maximum` spaces; bounds must satisfy 0 <= minimum < maximum.
    TLVDynamicStringValue(int32_t minimum, int32_t maximum);

    // Longer than the maximum: refused, the old value stays. Shorter than the minimum: stored,
    // then refused.
    void SetString(const uint8_t* data, uint32_t length);
    const uint8_t* GetString() const { return m_value.data(); }
    uint32_t GetCurrentSize() const { return m_size; }

    uint32_t GetSizeInOctets() const override { return m_size; }
    void Encode(TLVBuffer& buffer) const override;
    uint32_t Decode(const TLVBuffer& buffer, ConstTLVBufferIterator& it, uint32_t limit) override;

private:
    uint32_t m_size;
    int32_t m_minimum;
    int32_t m_maximum;
    OSServices::WipedBytes m_value;
};

class TLVObject : public WritableObject {
public:
    virtual void SetTag(const TLVTag& tag) = 0;
    virtual void AddElements() = 0;
    virtual TLVTag GetTag() const { return m_tag; }
    virtual TLVLength GetLength() const = 0;

protected:
    TLVTag m_tag;
};

class TLVDataObject : public TLVObject {
public:
    enum Type : int32_t { primitive = 0, constructed = 1 };

    explicit TLVDataObject(Type type) : m_type(type) {}
    // The element list points at members of the concrete record: a copy would point into the
    // original.
    TLVDataObject(const TLVDataObject&) = delete;
    TLVDataObject& operator=(const TLVDataObject&) = delete;

    void SetTag(const TLVTag& tag) override { m_tag = tag; }
    TLVLength GetLength() const override;
    bool IsConstructed() const { return m_type == constructed; }

    void AddElement(TLVValue& value);
    void AddElement(TLVObject& child, int tag);

    uint32_t GetSizeInOctets() const override;
    void Encode(TLVBuffer& buffer) const override;
    // Every child is bounded by what remains of this object's length, and this object by
    // `limit`: a length that overruns its parent raises TLVBuffer::TLVBufferOutOfRangeError.
    uint32_t Decode(const TLVBuffer& buffer, ConstTLVBufferIterator& it, uint32_t limit) override;

    friend void AppendToList(TLVDataObject& object, WritableObject& element);
    friend void InsertToMap(TLVDataObject& object, TLVObject& child, const TLVTag& tag);

private:
    Type m_type;
    std::vector<WritableObject*> m_elements;
    std::map<TLVTag, TLVObject*> m_tags;
};

void AppendToList(TLVDataObject& object, WritableObject& element);
void InsertToMap(TLVDataObject& object, TLVObject& child, const TLVTag& tag);

// A primitive data object whose one element is its string value.
class TLVDynamicStringObject : public TLVDataObject {
public:
    TLVDynamicStringObject(int32_t minimum, int32_t maximum);
    void AddElements() override;
    void SetString(const uint8_t* data, uint32_t length) { m_value.SetString(data, length); }
    const TLVDynamicStringValue& GetValue() const { return m_value; }

protected:
    TLVDynamicStringValue m_value;
};
