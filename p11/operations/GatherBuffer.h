#pragma once
// The data that a multi-part signature, MAC or verification gathers until its final call. Sizes
// are 64-bit and checked: a total above INT_MAX (what the digests and MAC primitives take in one
// call) is ckeDataLenRange, and the held bytes stay as they were. The bytes may be a caller's
// secret, so the storage wipes itself.
#include <climits>
#include <cstddef>

#include "services/WipedBytes.h"
#include "services/ckExcept.h"

class CGatherBuffer {
public:
    enum : size_t { INITIAL_CAPACITY = 65536, MAX_TOTAL = INT_MAX };

    CGatherBuffer() { m_bytes.reserve(INITIAL_CAPACITY); }

    // Appends len bytes; when they do not fit, the storage grows to twice the needed size.
    void Append(const unsigned char* data, size_t len)
    {
        if (len == 0)
            return;
        if (len > MAX_TOTAL - m_bytes.size())
            throw ckeDataLenRange();
        const size_t needed = m_bytes.size() + len;
        if (needed > m_bytes.capacity())
            m_bytes.reserve(needed <= MAX_TOTAL / 2 ? needed * 2 : MAX_TOTAL);
        m_bytes.insert(m_bytes.end(), data, data + len);
    }
    // Empties the buffer and keeps its room for later operations.
    void Clear()
    {
        if (!m_bytes.empty())
            explicit_bzero(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }
    const unsigned char* Data() const { return m_bytes.data(); }
    size_t Count() const { return m_bytes.size(); }
    size_t Capacity() const { return m_bytes.capacity(); }

private:
    OSServices::WipedBytes m_bytes;
};
