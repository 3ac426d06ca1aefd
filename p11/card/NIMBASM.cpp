#include "card/NIMBASM.h"

#include "card/NIMBAErrors.h"
#include "crypto/ZetDes.h"

#include <cstring>
#include <strings.h>
#include <vector>

namespace NIMBALib {

namespace {

// Wipes on every way out of a scope.
struct Wiper {
    void* p;
    size_t n;
    ~Wiper()
    {
        if (p && n)
            explicit_bzero(p, n);
    }
};

const char* c(const uint8_t* p)
{
    return reinterpret_cast<const char*>(p);
}
char* w(uint8_t* p)
{
    return reinterpret_cast<char*>(p);
}

// Whole-key block cipher: single DES, two-key or three-key EDE.
void blockCrypt(bool encipher, const uint8_t* key, uint8_t keyLength, uint8_t* block)
{
    ZetDes des;
    uint8_t out[8];
    if (keyLength == 8) {
        encipher ? des.DesEncryptECB(c(key), c(block), 8, w(out))
                 : des.DesDecryptECB(c(key), c(block), 8, w(out));
    } else if (keyLength == 16) {
        encipher ? des.DesEncrypt2ECB(c(key), c(key + 8), c(block), 8, w(out))
                 : des.DesDecrypt2ECB(c(key), c(key + 8), c(block), 8, w(out));
    } else {
        encipher ? des.DesEncrypt3ECB(c(key), c(key + 8), c(key + 16), c(block), 8, w(out))
                 : des.DesDecrypt3ECB(c(key), c(key + 8), c(key + 16), c(block), 8, w(out));
    }
    std::memcpy(block, out, 8);
    explicit_bzero(out, sizeof out);
}

bool sameMac(const uint8_t* a, const uint8_t* b)
{
    uint8_t diff = 0;
    for (int i = 0; i < 8; ++i)
        diff |= a[i] ^ b[i];
    return diff == 0;
}

// Bounds of one BER length at p within [p, end): number of length bytes, or 0 when it runs past.
int lengthBytesWithin(const uint8_t* p, const uint8_t* end)
{
    if (p >= end)
        return 0;
    const int n = tlv_getLengthBytes(p);
    return end - p >= n ? n : 0;
}

// Largest plain command the wrapping handles: a short Lc' of at most 255 bytes and a cryptogram
// of at most 248 bytes.
constexpr uint32_t kMaxWrapped = 5 + 255 + 1;

} // namespace

void memxor8(uint8_t* a, const uint8_t* b)
{
    for (int i = 0; i < 8; ++i)
        a[i] ^= b[i];
}

uint16_t tlv_getLength(const uint8_t* p)
{
    if (p[0] == 0x81)
        return p[1];
    if (p[0] == 0x82)
        return static_cast<uint16_t>(p[1] << 8 | p[2]);
    return p[0];
}

int tlv_getLengthBytes(const uint8_t* p)
{
    if (p[0] == 0x81)
        return 2;
    if (p[0] == 0x82)
        return 3;
    return 1;
}

const uint8_t* tlv_skipLength(const uint8_t* p)
{
    return p + tlv_getLengthBytes(p);
}

NIMBASM::NIMBASM()
    : m_masterKeys{}, m_masterKeyLength(0), m_encKey{}, m_macKey{},
      m_sessionKeyLength(16), m_chainingValue{}, m_counter{}
{}

NIMBASM::~NIMBASM()
{
    explicit_bzero(m_masterKeys, sizeof m_masterKeys);
    explicit_bzero(m_encKey, sizeof m_encKey);
    explicit_bzero(m_macKey, sizeof m_macKey);
    explicit_bzero(m_chainingValue, sizeof m_chainingValue);
}

void NIMBASM::deriveSessionKeys(const uint8_t* keys, uint32_t length, bool macKeyAt16)
{
    const uint32_t needed = macKeyAt16 ? 32 : 40;
    if (!keys || length < needed || length > kMaxMasterKeyLength)
        throw SecureMessagingError();
    explicit_bzero(m_masterKeys, sizeof m_masterKeys);
    std::memcpy(m_masterKeys, keys, length);
    m_masterKeyLength = length;
    explicit_bzero(m_encKey, sizeof m_encKey);
    explicit_bzero(m_macKey, sizeof m_macKey);
    std::memcpy(m_encKey, m_masterKeys, 16);
    std::memcpy(m_macKey, m_masterKeys + (macKeyAt16 ? 16 : 24), 16);
    m_sessionKeyLength = 16;
    std::memset(m_counter, 0, sizeof m_counter);
    std::memset(m_chainingValue, 0, sizeof m_chainingValue);
}

void NIMBASM::SetMasterKeys(const uint8_t* keys, uint32_t length, bool macKeyAt16)
{
    deriveSessionKeys(keys, length, macKeyAt16);
}

void NIMBASM::SetMasterKeysWithChallenge(const uint8_t* keys, uint32_t length,
                                         const uint8_t* challenge, uint32_t challengeLength,
                                         bool macKeyAt16)
{
    if (!challenge || challengeLength < 32)
        throw SecureMessagingError();
    deriveSessionKeys(keys, length, macKeyAt16);
    for (int i = 0; i < 16; ++i) {
        m_encKey[i] ^= challenge[i];
        m_macKey[i] ^= challenge[16 + i];
    }
}

void NIMBASM::GetMasterKeys(uint8_t* buffer, uint32_t* length) const
{
    if (!buffer || !length)
        throw SecureMessagingError();
    if (*length < m_masterKeyLength) {
        *length = m_masterKeyLength;
        throw SecureMessagingBufferTooSmallError();
    }
    std::memcpy(buffer, m_masterKeys, m_masterKeyLength);
    *length = m_masterKeyLength;
}

void NIMBASM::SetCounter(const uint8_t* counter)
{
    std::memcpy(m_counter, counter, 8);
}

void NIMBASM::GetCounter(uint8_t* counter) const
{
    std::memcpy(counter, m_counter, 8);
}

void NIMBASM::IncrementUseCount()
{
    for (int i = 7; i >= 0; --i)
        if (++m_counter[i] != 0)
            break;
}

void NIMBASM::des_ECB(int mode, const uint8_t* key, uint8_t keyLength, uint8_t* data,
                      uint16_t length)
{
    for (uint32_t off = 0; off + 8 <= length; off += 8)
        blockCrypt(mode == 3, key, keyLength == 8 || keyLength == 16 ? keyLength : 24, data + off);
}

void NIMBASM::des_CBC(int mode, const uint8_t* key, uint8_t keyLength, uint8_t* data,
                      uint16_t length, bool padding, uint8_t* chainingValue)
{
    if (!padding && length % 8 != 0)
        throw SecureMessagingError();
    const uint8_t wholeKey = keyLength == 8 || keyLength == 16 ? keyLength : 24;
    uint8_t cv[8] = {};
    if (chainingValue)
        std::memcpy(cv, chainingValue, 8);
    const uint32_t total = padding ? (length / 8 + 1) * 8 : length;
    uint8_t block[8];
    Wiper wipe{block, sizeof block};
    for (uint32_t off = 0; off < total; off += 8) {
        // The block as input: data bytes, completed by 80 00.. in the padded last block.
        const uint32_t have = off + 8 <= length ? 8 : (off < length ? length - off : 0);
        std::memset(block, 0, 8);
        std::memcpy(block, data + off, have);
        if (have < 8)
            block[have] = 0x80;
        const bool last = off + 8 >= total;
        switch (mode) {
        case 1:
        case 2:
            memxor8(block, cv);
            blockCrypt(true, key, (mode == 2 && last) ? wholeKey : 8, block);
            std::memcpy(cv, block, 8);
            break;
        case 3:
            memxor8(block, cv);
            blockCrypt(true, key, wholeKey, block);
            std::memcpy(cv, block, 8);
            std::memcpy(data + off, block, have);
            break;
        default: {
            uint8_t cipher[8];
            std::memcpy(cipher, block, 8);
            blockCrypt(false, key, wholeKey, block);
            memxor8(block, cv);
            std::memcpy(cv, cipher, 8);
            std::memcpy(data + off, block, have);
            break;
        }
        }
    }
    if (chainingValue)
        std::memcpy(chainingValue, cv, 8);
    explicit_bzero(cv, sizeof cv);
}

void NIMBASM::checksum(const uint8_t* header, const uint8_t* objects, uint32_t objectsLength,
                       uint8_t mac[8])
{
    std::memset(m_chainingValue, 0, 8);
    IncrementUseCount();
    uint8_t counter[8];
    std::memcpy(counter, m_counter, 8);
    des_CBC(1, m_macKey, m_sessionKeyLength, counter, 8, false, m_chainingValue);
    if (header) {
        uint8_t h[4];
        std::memcpy(h, header, 4);
        des_CBC(objectsLength ? 1 : 2, m_macKey, m_sessionKeyLength, h, 4, true, m_chainingValue);
    }
    if (objectsLength || !header) {
        // des_CBC does not change the data in modes 1 and 2.
        des_CBC(2, m_macKey, m_sessionKeyLength, const_cast<uint8_t*>(objects),
                static_cast<uint16_t>(objectsLength), true, m_chainingValue);
    }
    std::memcpy(mac, m_chainingValue, 8);
}

void NIMBASM::EncryptApdu(const uint8_t* command, uint32_t length, uint8_t* out,
                          uint32_t* outLength, uint8_t& isoCase)
{
    if (!command || !out || !outLength || length < 4)
        throw SecureMessagingError();
    uint32_t lc = 0;
    bool hasLe = false;
    uint8_t le = 0;
    if (length == 4) {
        isoCase = 1;
    } else if (length == 5) {
        isoCase = 2;
        hasLe = true;
        le = command[4];
    } else {
        lc = command[4];
        if (lc == 0 || length < lc + 5 || length > lc + 6)
            throw SecureMessagingError(); // not a short-form command
        isoCase = length == lc + 6 ? 4 : 3;
        if (isoCase == 4) {
            hasLe = true;
            le = command[length - 1];
        }
    }

    uint8_t wrapped[kMaxWrapped];
    Wiper wipeWrapped{wrapped, sizeof wrapped};
    wrapped[0] = command[0] | 0x0C;
    std::memcpy(wrapped + 1, command + 1, 3);

    // Data objects after the header and Lc' byte.
    uint8_t* dos = wrapped + 5;
    uint32_t n = 0;
    if (lc) {
        const uint32_t cryptLength = (lc / 8 + 1) * 8;
        if (cryptLength + 1 > 255 - 4 - 10)
            throw SecureMessagingError(); // cannot fit one Lc' byte
        uint8_t crypt[256];
        Wiper wipeCrypt{crypt, sizeof crypt};
        std::memcpy(crypt, command + 5, lc);
        crypt[lc] = 0x80;
        std::memset(crypt + lc + 1, 0, cryptLength - lc - 1);
        std::memset(m_chainingValue, 0, 8);
        des_CBC(3, m_encKey, m_sessionKeyLength, crypt, static_cast<uint16_t>(cryptLength), false,
                m_chainingValue);
        const uint32_t l = cryptLength + 1;
        dos[n++] = 0x87;
        if (l <= 127) {
            dos[n++] = static_cast<uint8_t>(l);
        } else {
            dos[n++] = 0x81;
            dos[n++] = static_cast<uint8_t>(l);
        }
        dos[n++] = 0x01;
        std::memcpy(dos + n, crypt, cryptLength);
        n += cryptLength;
    }
    if (hasLe) {
        dos[n++] = 0x97;
        dos[n++] = 0x01;
        dos[n++] = le;
    }
    uint8_t mac[8];
    checksum(wrapped, dos, n, mac);
    dos[n++] = 0x8E;
    dos[n++] = 0x08;
    std::memcpy(dos + n, mac, 8);
    n += 8;
    if (n > 255)
        throw SecureMessagingError();
    wrapped[4] = static_cast<uint8_t>(n);
    uint32_t total = 5 + n;
    if (isoCase == 1) {
        wrapped[total++] = 0x00;
    } else if (hasLe) {
        // n - 10: DOs 87 and 97 without DO 8E.
        const bool small = le >= 1 && le <= 231 && (isoCase == 2 || n - 10 <= 254);
        wrapped[total++] = small ? 0x00 : le;
    }
    if (*outLength < total) {
        *outLength = total;
        throw SecureMessagingBufferTooSmallError();
    }
    std::memcpy(out, wrapped, total);
    *outLength = total;
}

void NIMBASM::DecryptApdu(uint8_t isoCase, const uint8_t* reply, uint32_t length, uint8_t* out,
                          uint32_t* outLength)
{
    if (!out || !outLength)
        throw SecureMessagingError();
    static const uint8_t kNothing = 0;
    if (!reply) {
        reply = &kNothing;
        length = 0;
    }
    if (isoCase == 2 || isoCase == 4)
        unwrapWithData(reply, length, out, outLength);
    else
        unwrapStatusOnly(reply, length, out, outLength);
}

void NIMBASM::unwrapStatusOnly(const uint8_t* reply, uint32_t length, uint8_t* out,
                               uint32_t* outLength)
{
    uint8_t mac[8];
    const uint8_t* const end = reply + length;
    // The counter moves for every reply, also one that turns out malformed.
    if (length < 2 + 2 + 2 + 8 || reply[0] != 0x99 || reply[1] != 0x02 || reply[4] != 0x8E ||
        reply[5] != 0x08 || end - (reply + 6) < 8) {
        IncrementUseCount();
        throw SecureMessagingError();
    }
    checksum(nullptr, reply, 4, mac);
    if (!sameMac(mac, reply + 6))
        throw SecureMessagingError();
    if (*outLength < 2) {
        *outLength = 2;
        throw SecureMessagingBufferTooSmallError();
    }
    out[0] = reply[2];
    out[1] = reply[3];
    *outLength = 2;
}

void NIMBASM::unwrapWithData(const uint8_t* reply, uint32_t length, uint8_t* out,
                             uint32_t* outLength)
{
    const uint8_t* const end = reply + length;
    const uint8_t* p = reply;
    const uint8_t* crypt = nullptr;
    uint32_t cryptLength = 0;
    bool ok = length > 0;
    if (ok && *p == 0x87) {
        const int lb = lengthBytesWithin(p + 1, end);
        ok = lb != 0;
        if (ok) {
            const uint32_t l = tlv_getLength(p + 1);
            const uint8_t* value = p + 1 + lb;
            ok = l >= 1 && static_cast<uint32_t>(end - value) >= l && value[0] == 0x01 &&
                 (l - 1) % 8 == 0 && l - 1 > 0;
            if (ok) {
                crypt = value + 1;
                cryptLength = l - 1;
                p = value + l;
            }
        }
    }
    const uint8_t* sw = nullptr;
    if (ok) {
        ok = end - p >= 4 && p[0] == 0x99 && p[1] == 0x02;
        sw = p + 2;
        p += 4;
    }
    if (ok)
        ok = end - p >= 10 && p[0] == 0x8E && p[1] == 0x08;
    if (!ok) {
        IncrementUseCount();
        throw SecureMessagingError();
    }
    uint8_t mac[8];
    checksum(nullptr, reply, static_cast<uint32_t>(p - reply), mac);
    if (!sameMac(mac, p + 2))
        throw SecureMessagingError();

    std::vector<uint8_t> buffer(cryptLength);
    uint8_t* const plain = buffer.data();
    Wiper wipePlain{plain, cryptLength};
    uint32_t plainLength = 0;
    if (crypt) {
        std::memcpy(plain, crypt, cryptLength);
        std::memset(m_chainingValue, 0, 8);
        des_CBC(4, m_encKey, m_sessionKeyLength, plain, static_cast<uint16_t>(cryptLength), false,
                m_chainingValue);
        uint32_t i = cryptLength;
        while (i > 0 && plain[i - 1] == 0x00)
            --i;
        if (i == 0 || plain[i - 1] != 0x80)
            throw SecureMessagingError();
        plainLength = i - 1;
    }
    const uint32_t total = plainLength + 2;
    if (*outLength < total) {
        *outLength = total;
        throw SecureMessagingBufferTooSmallError();
    }
    if (plainLength)
        std::memcpy(out, plain, plainLength);
    out[plainLength] = sw[0];
    out[plainLength + 1] = sw[1];
    *outLength = total;
}

} // namespace NIMBALib
