#pragma once
// The chaining buffer of the encryptor and the decryptor: the chaining block of a CBC operation
// (the initialisation vector after Init, later the last block of ciphertext) and the bytes of a
// multi-part operation that do not yet fill a block. Its room is 1,024 bytes, so a block length
// beyond 512 (CBC needs two blocks) or 1,024 (RSA, ECB) is ckeKeySizeRange, and lengths are
// 64-bit with a total above INT_MAX (what the primitives take) refused with ckeDataLenRange.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string.h>

#include "operations/CryptoOperator.h"
#include "services/WipedBytes.h"

class CChainingBuffer {
public:
    enum : size_t { SIZE = 1024, MAX_TOTAL = INT_MAX };

    CChainingBuffer() = default;
    ~CChainingBuffer() { explicit_bzero(m_bytes, sizeof m_bytes); }
    CChainingBuffer(const CChainingBuffer&) = delete;
    CChainingBuffer& operator=(const CChainingBuffer&) = delete;

    void Reset()
    {
        explicit_bzero(m_bytes, sizeof m_bytes);
        m_count = 0;
    }
    // The bytes of an Init parameter (the vector, or the block put ahead of the data).
    void Start(const unsigned char* bytes, size_t len)
    {
        Reset();
        std::memcpy(m_bytes, bytes, len);
        m_count = len;
    }
    size_t Count() const { return m_count; }
    const unsigned char* Bytes() const { return m_bytes; }

    // The held bytes followed by data, for a single-part call.
    OSServices::WipedBytes WithData(const unsigned char* data, size_t len) const
    {
        if (len > MAX_TOTAL - m_count)
            throw ckeDataLenRange();
        OSServices::WipedBytes all(m_count + len);
        if (m_count != 0)
            std::memcpy(all.data(), m_bytes, m_count);
        if (len != 0)
            std::memcpy(all.data() + m_count, data, len);
        return all;
    }

    // One update over blocks of b bytes. Nothing is produced until a block is complete (two
    // blocks for CBC, the first being the chaining block); then the whole blocks go through
    // compute(in, inLen, out, outLen), and the rest of the part is kept. A length answer (out
    // null, or too short) leaves the buffer as it was: the part counts as not received. After a
    // CBC step the new chaining block is the last block of the output (encryption) or of the input
    // (decryption, chainFromInput).
    template <class Compute>
    void Update(size_t b, bool cbc, bool chainFromInput, const unsigned char* part, size_t partLen,
                unsigned char* out, unsigned long* outLen, Compute&& compute)
    {
        if (outLen == nullptr)
            throw ckeArgumentsBad();
        const size_t window = cbc ? 2 * b : b;
        if (b == 0 || window > SIZE)
            throw ckeKeySizeRange();
        const size_t c = m_count;
        if (c > window)
            throw ckeKeySizeRange();
        if (partLen > MAX_TOTAL - c)
            throw ckeDataLenRange();
        const size_t t = c + partLen;
        const size_t take = std::min(window - c, partLen);
        if (take != 0)
            std::memcpy(m_bytes + c, part, take);
        m_count = c + take;
        if (m_count < window) {
            *outLen = 0;
            return;
        }
        const size_t whole = b * (t / b);
        const size_t n = cbc ? whole - b : whole;
        try {
            CheckOutputRoom(n, out, outLen);
        } catch (const ckExcept&) {
            m_count = c;
            throw;
        }
        OSServices::WipedBytes in(whole);
        std::memcpy(in.data(), m_bytes, window);
        if (whole > window)
            std::memcpy(in.data() + window, part + take, whole - window);
        compute(in.data(), static_cast<unsigned long>(whole), out, outLen);
        m_count = 0;
        if (cbc) {
            const unsigned char* chain = nullptr;
            if (chainFromInput) {
                chain = in.data() + whole - b;
            } else {
                if (*outLen < b)
                    throw ckeDeviceError();
                chain = out + *outLen - b;
            }
            std::memmove(m_bytes, chain, b);
            m_count = b;
        }
        const size_t r = t % b;
        if (r != 0) {
            std::memcpy(m_bytes + m_count, part + partLen - r, r);
            m_count += r;
        }
    }

private:
    unsigned char m_bytes[SIZE] = {};
    size_t m_count = 0;
};
