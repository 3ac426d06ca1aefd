#pragma once
// One piece of the data that a digest on the card covers: plain bytes, or a reference to a key
// object whose value the card digests itself. The card API makes the chunks; the digester owns
// and deletes them. The bytes may be a caller's secret data, so their storage wipes itself.
#include <cstdint>
#include <vector>

#include "services/WipedBytes.h"

class IDigestDataChunk : public OSServices::WipedBytes {
public:
    enum : unsigned char { KIND_DATA = 0, KIND_KEY_REFERENCE = 1 };
    enum : unsigned char { KEY_SCOPE_PRIVATE = 1, KEY_SCOPE_PUBLIC = 2 };

    explicit IDigestDataChunk(unsigned char kind) : m_kind(kind) {}
    IDigestDataChunk(const IDigestDataChunk&) = default;
    IDigestDataChunk& operator=(const IDigestDataChunk&) = default;
    virtual ~IDigestDataChunk() = default;

    unsigned char Kind() const { return m_kind; }
    unsigned char KeyScope() const { return m_keyScope; }
    void SetKeyScope(unsigned char scope) { m_keyScope = scope; }

private:
    unsigned char m_kind;
    unsigned char m_keyScope = 0;
};
