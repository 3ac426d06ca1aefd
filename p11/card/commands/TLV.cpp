/*
 * Encodes and decodes nested tag-length-value objects over a shared octet buffer. An object keeps
 * pointers to its elements in the order they were added; encoding walks that list and works out
 * each length from the elements' current sizes. Decoding passes one iterator down the tree
 * together with a limit, and each Decode returns the octets it consumed so the caller can reduce
 * its own remainder. Constructed objects find children by tag, in whatever order they arrive,
 * while primitive ones fill their elements in list order.
 */
#include "card/commands/TLV.h"

#include <algorithm>

// ---- buffer ----

uint8_t ConstTLVBufferIterator::operator*() const
{
    if (m_buffer == nullptr || m_pos >= m_buffer->m_data.size())
        throw TLVBuffer::TLVBufferOutOfRangeError();
    return m_buffer->m_data[m_pos];
}

ConstTLVBufferIterator ConstTLVBufferIterator::operator++(int)
{
    // Moving does not check the end; the bound is tested when an octet is read.
    ConstTLVBufferIterator before = *this;
    ++m_pos;
    return before;
}

TLVBuffer::TLVBuffer(const uint8_t* data, std::size_t length)
{
    WriteOctets(data, length);
}

void TLVBuffer::WriteOctets(const uint8_t* data, std::size_t length)
{
    if (length != 0)
        m_data.insert(m_data.end(), data, data + length);
}

uint8_t TLVBuffer::ReadOneOctet(ConstTLVBufferIterator& it) const
{
    // The iterator must come from this very buffer. A default-constructed one has a null buffer
    // and is refused here too.
    if (it.m_buffer != this || it.m_pos >= m_data.size())
        throw TLVBufferOutOfRangeError();
    return m_data[it.m_pos++];
}

namespace {

// One octet of at most `limit`: the limit is the room left in the enclosing object.
uint8_t ReadBounded(const TLVBuffer& buffer, ConstTLVBufferIterator& it, uint32_t& limit)
{
    if (limit == 0)
        throw TLVBuffer::TLVBufferOutOfRangeError();
    // The limit is a reference, so successive reads by one caller draw on the same allowance.
    --limit;
    return buffer.ReadOneOctet(it);
}

void SkipBounded(const TLVBuffer& buffer, ConstTLVBufferIterator& it, uint32_t count)
{
    // The whole count is checked before the first step, so a refused skip leaves the iterator
    // where it was.
    if (it.position() + count > buffer.GetSize())
        throw TLVBuffer::TLVBufferOutOfRangeError();
    while (count-- > 0)
        buffer.ReadOneOctet(it);
}

} // namespace

// ---- tag ----

TLVTag::TLVTag(int16_t tag)
{
    // The unsigned cast keeps tags with the top bit set intact: 0x9F38 is negative as int16_t, but
    // becomes the octets 9F and 38 here. A value such as 0x81 stays a single octet.
    const uint16_t number = static_cast<uint16_t>(tag);
    if (number > 255) {
        m_octets = 2;
        m_first = static_cast<uint8_t>(number >> 8);
        m_second = static_cast<uint8_t>(number & 0xFF);
    } else {
        m_octets = 1;
        m_first = static_cast<uint8_t>(number);
    }
}

uint32_t TLVTag::GetNumber() const
{
    return m_octets == 2 ? m_first * 256u + m_second : m_first;
}

bool operator<(const TLVTag& a, const TLVTag& b)
{
    // This order keys the tag map. One-octet tags stay at or below 255 and two-octet tags lie
    // above it, so the two forms cannot collide.
    return a.GetNumber() < b.GetNumber();
}

void TLVTag::Encode(TLVBuffer& buffer) const
{
    buffer.WriteOneOctet(m_first);
    if (m_octets == 2)
        buffer.WriteOneOctet(m_second);
}

uint32_t TLVTag::Decode(const TLVBuffer& buffer, ConstTLVBufferIterator& it, uint32_t limit)
{
    const uint8_t first = ReadBounded(buffer, it, limit);
    // Low five bits all set announce a second octet; tags longer than two octets are not modelled.
    if ((first & 0x1F) == 0x1F) {
        const uint8_t second = ReadBounded(buffer, it, limit);
        m_octets = 2;
        m_first = first;
        m_second = second;
        return 2;
    }
    m_octets = 1;
    m_first = first;
    m_second = 0;
    return 1;
}

// ---- length ----

uint32_t TLVLength::GetSizeInOctets() const
{
    // The thresholds must match those in Encode, because parents add these sizes into their own
    // lengths. 127 takes one octet, 254 takes two, and 255 already takes three (82 00 FF).
    if (m_length < 128)
        return 1;
    if (m_length < 255)
        return 2;
    return 3;
}

void TLVLength::Encode(TLVBuffer& buffer) const
{
    if (m_length < 128) {
        buffer.WriteOneOctet(static_cast<uint8_t>(m_length));
    } else if (m_length < 255) {
        buffer.WriteOneOctet(0x81);
        buffer.WriteOneOctet(static_cast<uint8_t>(m_length));
    } else {
        buffer.WriteOneOctet(0x82);
        buffer.WriteOneOctet(static_cast<uint8_t>((m_length >> 8) & 0xFF));
        buffer.WriteOneOctet(static_cast<uint8_t>(m_length & 0xFF));
    }
}

uint32_t TLVLength::Decode(const TLVBuffer& buffer, ConstTLVBufferIterator& it, uint32_t limit)
{
    const uint8_t b = ReadBounded(buffer, it, limit);
    if (b == 0x81) {
        m_length = ReadBounded(buffer, it, limit);
        return 2;
    }
    if (b == 0x82) {
        // The high octet is read in its own statement because C++ does not fix the order in which
        // the operands of | are evaluated. 82 01 2C gives 300.
        const uint32_t high = ReadBounded(buffer, it, limit);
        m_length = high << 8 | ReadBounded(buffer, it, limit);
        return 3;
    }
    m_length = b;
    return 1;
}

// ---- string value ----

TLVDynamicStringValue::TLVDynamicStringValue(int32_t minimum, int32_t maximum)
    : m_size(0), m_minimum(minimum), m_maximum(maximum)
{
    if (minimum < 0 || minimum >= maximum)
        throw IllegalSizeClass();
    m_value.assign(static_cast<std::size_t>(maximum), 0x20);
    // A new value counts as full length, which also lets its first Decode accept up to the
    // maximum.
    m_size = static_cast<uint32_t>(maximum);
}

void TLVDynamicStringValue::SetString(const uint8_t* data, uint32_t length)
{
    if (length > static_cast<uint32_t>(m_maximum))
        throw IllegalSizeClass();
    if (length != 0 && data == nullptr)
        throw IllegalSizeClass();
    m_value.assign(data, data + length);
    m_size = length;
    if (length < static_cast<uint32_t>(m_minimum))
        throw IllegalSizeClass();
}

void TLVDynamicStringValue::Encode(TLVBuffer& buffer) const
{
    buffer.WriteOctets(m_value.data(), m_size);
}

uint32_t TLVDynamicStringValue::Decode(const TLVBuffer& buffer, ConstTLVBufferIterator& it,
                                       uint32_t limit)
{
    // The current size caps the read, not the maximum directly; octets left over are passed over
    // by the enclosing object.
    const uint32_t count = std::min(m_size, limit);
    if (it.position() + count > buffer.GetSize())
        throw TLVBuffer::TLVBufferOutOfRangeError();
    OSServices::WipedBytes read;
    read.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        read.push_back(buffer.ReadOneOctet(it));
    // SetString applies the bounds, so a decoded value shorter than the minimum raises
    // IllegalSizeClass.
    SetString(read.data(), count);
    return count;
}

// ---- data objects ----

void AppendToList(TLVDataObject& object, WritableObject& element)
{
    object.m_elements.push_back(&element);
}

void InsertToMap(TLVDataObject& object, TLVObject& child, const TLVTag& tag)
{
    // emplace keeps the first child registered for a tag. A second child with the same tag would
    // still be encoded from the list, but decoding would fill the first.
    object.m_tags.emplace(tag, &child);
}

void TLVDataObject::AddElement(TLVValue& value)
{
    // A bare value has no tag and does not enter the map, so Decode reaches it only in a primitive
    // object.
    AppendToList(*this, value);
}

void TLVDataObject::AddElement(TLVObject& child, int tag)
{
    const TLVTag childTag(static_cast<int16_t>(tag & 0xFFFF));
    // The parent assigns the child's tag, replacing any the child had. Encode and the map then use
    // the same tag.
    child.SetTag(childTag);
    AppendToList(*this, child);
    if (IsConstructed())
        InsertToMap(*this, child, childTag);
}

TLVLength TLVDataObject::GetLength() const
{
    // Summed anew on each call, so a child changed after it was added is still measured correctly.
    uint32_t content = 0;
    for (const WritableObject* element : m_elements)
        content += element->GetSizeInOctets();
    return TLVLength(content);
}

uint32_t TLVDataObject::GetSizeInOctets() const
{
    const TLVLength length = GetLength();
    // A one-octet tag holding the child 83 01 02 has content 3 and total size 1 + 1 + 3 = 5.
    return m_tag.GetSizeInOctets() + length.GetSizeInOctets() + length.GetLength();
}

void TLVDataObject::Encode(TLVBuffer& buffer) const
{
    m_tag.Encode(buffer);
    GetLength().Encode(buffer);
    for (const WritableObject* element : m_elements)
        element->Encode(buffer);
}

uint32_t TLVDataObject::Decode(const TLVBuffer& buffer, ConstTLVBufferIterator& it, uint32_t limit)
{
    uint32_t header = m_tag.Decode(buffer, it, limit);
    TLVLength length;
    header += length.Decode(buffer, it, limit - header);
    const uint32_t content = length.GetLength();
    // Tested before any content is read: the object must fit both the room its parent gave it and
    // the octets really present. From here on, remaining can be reduced without wrapping.
    if (content > limit - header || it.position() + content > buffer.GetSize())
        throw TLVBuffer::TLVBufferOutOfRangeError();

    uint32_t remaining = content;
    if (!IsConstructed()) {
        for (WritableObject* element : m_elements) {
            // An element reached with nothing left is not decoded and keeps its earlier value.
            if (remaining == 0)
                break;
            remaining -= element->Decode(buffer, it, remaining);
        }
    } else {
        while (remaining > 0) {
            // The tag is peeked through a copy, because the child's Decode reads its own tag again
            // from the original position.
            ConstTLVBufferIterator ahead = it;
            TLVTag next;
            next.Decode(buffer, ahead, remaining);
            auto found = m_tags.find(next);
            if (found != m_tags.end()) {
                remaining -= found->second->Decode(buffer, it, remaining);
            } else {
                // An unknown object is read past by its header and length. Each pass takes at
                // least a tag and a length octet, so the loop ends; a lone trailing octet throws
                // when its length is read.
                uint32_t skipped = next.Decode(buffer, it, remaining);
                TLVLength unknown;
                skipped += unknown.Decode(buffer, it, remaining - skipped);
                if (unknown.GetLength() > remaining - skipped)
                    throw TLVBuffer::TLVBufferOutOfRangeError();
                SkipBounded(buffer, it, unknown.GetLength());
                remaining -= skipped + unknown.GetLength();
            }
        }
    }
    // Octets of the content that no element took are passed over, so the parent goes on with
    // the next object rather than inside this one.
    SkipBounded(buffer, it, remaining);
    return header + content;
}

TLVDynamicStringObject::TLVDynamicStringObject(int32_t minimum, int32_t maximum)
    : TLVDataObject(primitive), m_value(minimum, maximum)
{
    // Runs once, after m_value exists. A second call would append the value again and encode it
    // twice.
    AddElements();
}

void TLVDynamicStringObject::AddElements()
{
    AddElement(m_value);
}
