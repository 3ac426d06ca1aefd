/*
 * Wraps short command APDUs for a protected card channel and unwraps the answers. Keys go in
 * first, then the counter, as setting keys zeroes it; after that each command wrapped and each
 * reply unwrapped moves the counter by one, so both sides stay in step only while every message
 * passes through here in order. EncryptApdu enciphers the data, and sealWrapped adds the checksum
 * over header and data objects. DecryptApdu checks the reply's checksum before it deciphers and
 * strips the padding. All passes run through cbcPass and share the object's chaining value, which
 * is zeroed before each new chain.
 */
#include "card/NIMBASM.h"

#include "card/NIMBAErrors.h"
#include "crypto/ZetDes.h"
#include "services/WipedBytes.h"

#include <cstring>
#include <strings.h>

namespace NIMBALib {

namespace {

const char* c(const uint8_t* p)
{
    return reinterpret_cast<const char*>(p);
}
char* w(uint8_t* p)
{
    return reinterpret_cast<char*>(p);
}

// The block cipher of one pass under a whole key: single DES (8 bytes), two-key EDE (16) or
// three-key EDE (24). Each DES key is scheduled once for all blocks of the pass, not once per
// block; the schedules are wiped when the pass ends.
class PassCipher {
public:
    // Any length other than 8 or 16 makes it read 24 key bytes, so callers pass a length that went
    // through wholeKeyLength and a key that really is that long.
    PassCipher(const uint8_t* key, uint8_t keyLength)
        : m_keys(keyLength == 8    ? 1
                 : keyLength == 16 ? 2
                                   : 3)
    {
        for (int i = 0; i < m_keys; ++i) {
            m_des[i].DesInit(0);
            m_des[i].SetKey(c(key + 8 * i));
        }
    }
    ~PassCipher()
    {
        for (int i = 0; i < m_keys; ++i)
            m_des[i].DesDone();
    }
    // Each object owns its schedules and ends them in its destructor; a copy would end the same
    // ones twice.
    PassCipher(const PassCipher&) = delete;
    PassCipher& operator=(const PassCipher&) = delete;

    // Single DES under the key's first 8 bytes (the checksum steps).
    void encipherFirstKey(uint8_t* block) { m_des[0].DesEncrypt(w(block)); }
    // E(K1) D(K2) E(K3), with K3 = K1 for a two-key block.
    void encipher(uint8_t* block)
    {
        m_des[0].DesEncrypt(w(block));
        if (m_keys == 1)
            return;
        m_des[1].DesDecrypt(w(block));
        m_des[m_keys == 2 ? 0 : 2].DesEncrypt(w(block));
    }
    // Undoes encipher step by step, last key first: D(K3), E(K2), D(K1), with K1 in place of K3
    // for a two-key block.
    void decipher(uint8_t* block)
    {
        if (m_keys == 1) {
            m_des[0].DesDecrypt(w(block));
            return;
        }
        m_des[m_keys == 2 ? 0 : 2].DesDecrypt(w(block));
        m_des[1].DesEncrypt(w(block));
        m_des[0].DesDecrypt(w(block));
    }

private:
    int m_keys;
    ZetDes m_des[3];
};

// Gathers the differences of all eight bytes instead of stopping at the first, so the time taken
// does not tell how many leading bytes match.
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
    // tlv_getLengthBytes reads only the first byte, which the test above has shown to exist. A
    // lone 81 at the end of the range needs two bytes, has one, and gives 0.
    const int n = tlv_getLengthBytes(p);
    return end - p >= n ? n : 0;
}

} // namespace

// The ciphers of the two session keys, scheduled once per key setting rather than for every pass.
struct NIMBASM::SessionCiphers {
    SessionCiphers(const uint8_t* encKey, const uint8_t* macKey, uint8_t keyLength)
        : enc(encKey, keyLength), mac(macKey, keyLength)
    {}
    PassCipher enc;
    PassCipher mac;
};

void memxor8(uint8_t* a, const uint8_t* b)
{
    for (int i = 0; i < 8; ++i)
        a[i] ^= b[i];
}

// Reads a BER length of one to three bytes: 19 gives 25, 81 F1 gives 241, 82 01 04 gives 260. It
// has no end to check against, so for received data lengthBytesWithin must have succeeded first.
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

// explicit_bzero is used because a plain memset on an object about to die may be optimised away.
NIMBASM::~NIMBASM()
{
    explicit_bzero(m_masterKeys, sizeof m_masterKeys);
    explicit_bzero(m_encKey, sizeof m_encKey);
    explicit_bzero(m_macKey, sizeof m_macKey);
    explicit_bzero(m_chainingValue, sizeof m_chainingValue);
}

// Takes the enciphering key from bytes 0 to 15 and the checksum key from byte 16 or 24, which is
// why 32 or 40 bytes are needed. Lengths are checked and the new keys computed before any member
// changes, so a refused call leaves the old keys in force.
void NIMBASM::deriveSessionKeys(const uint8_t* keys, uint32_t length, bool macKeyAt16,
                                const uint8_t* challenge)
{
    const uint32_t needed = macKeyAt16 ? 32 : 40;
    if (!keys || length < needed || length > kMaxMasterKeyLength)
        throw SecureMessagingError();
    OSServices::WipedBytes enc(keys, keys + 16);
    OSServices::WipedBytes mac(keys + (macKeyAt16 ? 16 : 24), keys + (macKeyAt16 ? 32 : 40));
    // The challenge's first 16 bytes go into the enciphering key and the next 16 into the checksum
    // key, hence the 32 bytes that SetMasterKeysWithChallenge demands.
    if (challenge) {
        for (int i = 0; i < 16; ++i) {
            enc[i] ^= challenge[i];
            mac[i] ^= challenge[16 + i];
        }
    }
    // The same session keys again (a channel carried over, a counter set anew) keep their
    // schedules; any other keys drop them.
    uint8_t differ = m_sessionKeyLength != 16 ? 1 : 0;
    for (int i = 0; i < 16; ++i)
        differ |= static_cast<uint8_t>((enc[i] ^ m_encKey[i]) | (mac[i] ^ m_macKey[i]));
    if (differ)
        m_ciphers.reset();
    // The whole area is cleared first so that a shorter key set leaves no tail of a longer earlier
    // one. The source must therefore not lie in m_masterKeys itself.
    explicit_bzero(m_masterKeys, sizeof m_masterKeys);
    std::memcpy(m_masterKeys, keys, length);
    m_masterKeyLength = length;
    explicit_bzero(m_encKey, sizeof m_encKey);
    explicit_bzero(m_macKey, sizeof m_macKey);
    std::memcpy(m_encKey, enc.data(), 16);
    std::memcpy(m_macKey, mac.data(), 16);
    m_sessionKeyLength = 16;
    // This happens even when the keys are unchanged, so SetCounter has to come after the keys are
    // set; called before, its value is lost.
    std::memset(m_counter, 0, sizeof m_counter);
    std::memset(m_chainingValue, 0, sizeof m_chainingValue);
}

void NIMBASM::SetMasterKeys(const uint8_t* keys, uint32_t length, bool macKeyAt16)
{
    deriveSessionKeys(keys, length, macKeyAt16, nullptr);
}

void NIMBASM::SetMasterKeysWithChallenge(const uint8_t* keys, uint32_t length,
                                         const uint8_t* challenge, uint32_t challengeLength,
                                         bool macKeyAt16)
{
    if (!challenge || challengeLength < 32)
        throw SecureMessagingError();
    deriveSessionKeys(keys, length, macKeyAt16, challenge);
}

// Gives back the key block as it was set, without any challenge mixed in. When the buffer is too
// short, the length needed is stored before the throw, so the caller can ask again.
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

// checksum increments before it uses the counter, so the value given here is the one before the
// first to be used: after ...05 the next message runs under ...06.
void NIMBASM::SetCounter(const uint8_t* counter)
{
    std::memcpy(m_counter, counter, 8);
}

void NIMBASM::GetCounter(uint8_t* counter) const
{
    std::memcpy(counter, m_counter, 8);
}

// Counts as a big-endian number: the loop goes on to the next higher byte only when one wraps to
// zero, so ...00 FF becomes ...01 00. Eight FF bytes wrap to all zeros.
void NIMBASM::IncrementUseCount()
{
    for (int i = 7; i >= 0; --i)
        if (++m_counter[i] != 0)
            break;
}

namespace {

uint8_t wholeKeyLength(uint8_t keyLength)
{
    return keyLength == 8 || keyLength == 16 ? keyLength : 24;
}

// One CBC pass in place under the ciphers of one key (see des_CBC for the modes).
void cbcPass(PassCipher& cipher, int mode, uint8_t* data, uint16_t length, bool padding,
             uint8_t* chainingValue)
{
    if (!padding && length % 8 != 0)
        throw SecureMessagingError();
    // The running value and the block carry plain key, PIN or message bytes.
    OSServices::WipedBytes running(8), input(8);
    uint8_t* const cv = running.data();
    uint8_t* const block = input.data();
    if (chainingValue)
        std::memcpy(cv, chainingValue, 8);
    // Padding always adds at least one byte: 4 bytes give one block, and 16 bytes give 24, whose
    // last block is 80 followed by seven zeros.
    const uint32_t total = padding ? (length / 8 + 1) * 8 : length;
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
            // Checksum steps run single DES under the key's first 8 bytes; the checksum end
            // takes the whole key for its last block.
            memxor8(block, cv);
            if (mode == 2 && last)
                cipher.encipher(block);
            else
                cipher.encipherFirstKey(block);
            std::memcpy(cv, block, 8);
            break;
        case 3:
            memxor8(block, cv);
            cipher.encipher(block);
            std::memcpy(cv, block, 8);
            // Only the data's own bytes are written back, so the buffer is never overrun. A padded
            // pass thus leaves its last cipher block whole only in the chaining value, which is
            // why EncryptApduCase3Or4 pads the data itself and asks for no padding.
            std::memcpy(data + off, block, have);
            break;
        default: {
            // decipher overwrites the block, yet the next block needs this cipher text as its
            // chaining value, so it is kept aside.
            uint8_t previous[8];
            std::memcpy(previous, block, 8);
            cipher.decipher(block);
            memxor8(block, cv);
            std::memcpy(cv, previous, 8);
            std::memcpy(data + off, block, have);
            break;
        }
        }
    }
    // Handing the running value back lets checksum continue one chain over several calls.
    if (chainingValue)
        std::memcpy(chainingValue, cv, 8);
}

} // namespace

// Builds the schedules on first use and keeps them. Code that changes a session key or its length
// must reset m_ciphers, as deriveSessionKeys does, or passes go on under the old keys.
NIMBASM::SessionCiphers& NIMBASM::sessionCiphers()
{
    if (!m_ciphers) {
        const uint8_t length = wholeKeyLength(m_sessionKeyLength);
        m_ciphers.reset(new SessionCiphers(m_encKey, m_macKey, length));
    }
    return *m_ciphers;
}

// Works on whole blocks only: of 20 bytes the first 16 are processed and the last 4 stay as they
// were. Mode 3 enciphers and every other value deciphers.
void NIMBASM::des_ECB(int mode, const uint8_t* key, uint8_t keyLength, uint8_t* data,
                      uint16_t length)
{
    PassCipher cipher(key, wholeKeyLength(keyLength));
    for (uint32_t off = 0; off + 8 <= length; off += 8) {
        if (mode == 3)
            cipher.encipher(data + off);
        else
            cipher.decipher(data + off);
    }
}

void NIMBASM::des_CBC(int mode, const uint8_t* key, uint8_t keyLength, uint8_t* data,
                      uint16_t length, bool padding, uint8_t* chainingValue)
{
    // Tested here as well as in cbcPass, so that a bad length is refused before any key is
    // scheduled.
    if (!padding && length % 8 != 0)
        throw SecureMessagingError();
    PassCipher cipher(key, wholeKeyLength(keyLength));
    cbcPass(cipher, mode, data, length, padding, chainingValue);
}

// Chains the incremented counter, then the header padded to a block of its own, then the padded
// objects. Commands pass their header; replies have none and pass null.
void NIMBASM::checksum(const uint8_t* header, const uint8_t* objects, uint32_t objectsLength,
                       uint8_t mac[8])
{
    std::memset(m_chainingValue, 0, 8);
    IncrementUseCount();
    uint8_t counter[8];
    std::memcpy(counter, m_counter, 8);
    PassCipher& macCipher = sessionCiphers().mac;
    cbcPass(macCipher, 1, counter, 8, false, m_chainingValue);
    if (header) {
        uint8_t h[4];
        std::memcpy(h, header, 4);
        // The closing step with the whole key must fall on the very last block. With no objects,
        // as in case 1, that is the header block, so it runs in mode 2.
        cbcPass(macCipher, objectsLength ? 1 : 2, h, 4, true, m_chainingValue);
    }
    if (objectsLength || !header) {
        // A checksum pass does not change the data.
        cbcPass(macCipher, 2, const_cast<uint8_t*>(objects), static_cast<uint16_t>(objectsLength),
                true, m_chainingValue);
    }
    std::memcpy(mac, m_chainingValue, 8);
}

// Tells the case from the length and reports it in isoCase, which the caller hands to DecryptApdu
// with the reply. 00 A4 00 0C 02 3F 00 has 7 = 2 + 5 bytes and is case 3; one byte more would be
// Le and make it case 4. An extended command has 00 as its fifth byte and is refused.
void NIMBASM::EncryptApdu(const uint8_t* command, uint32_t length, uint8_t* out,
                          uint32_t* outLength, uint8_t& isoCase)
{
    if (!command || !out || !outLength || length < 4)
        throw SecureMessagingError();
    if (length == 4) {
        isoCase = 1;
        EncryptApduCase1(command, length, out, outLength);
    } else if (length == 5) {
        isoCase = 2;
        EncryptApduCase2(command, length, out, outLength);
    } else {
        const uint32_t lc = command[4];
        if (lc == 0 || length < lc + 5 || length > lc + 6)
            throw SecureMessagingError(); // not a short-form command
        isoCase = length == lc + 6 ? 4 : 3;
        EncryptApduCase3Or4(command, length, out, outLength);
    }
}

void NIMBASM::EncryptApduCase1(const uint8_t* command, uint32_t, uint8_t* out, uint32_t* outLength)
{
    OSServices::WipedBytes wrapped = wrappedHeader(command);
    sealWrapped(wrapped, 1, false, 0, out, outLength);
}

void NIMBASM::EncryptApduCase2(const uint8_t* command, uint32_t, uint8_t* out, uint32_t* outLength)
{
    OSServices::WipedBytes wrapped = wrappedHeader(command);
    const uint8_t le = command[4];
    wrapped.insert(wrapped.end(), {0x97, 0x01, le});
    sealWrapped(wrapped, 2, true, le, out, outLength);
}

void NIMBASM::EncryptApduCase3Or4(const uint8_t* command, uint32_t length, uint8_t* out,
                                  uint32_t* outLength)
{
    const uint32_t lc = command[4];
    const bool hasLe = length == lc + 6;
    // Whole blocks with room for at least the 80 byte: 16 data bytes become 24, 7 become 8. The
    // limit below lets through at most 239 data bytes, which become 240.
    const uint32_t cryptLength = (lc / 8 + 1) * 8;
    if (cryptLength + 1 > 255 - 4 - 10)
        throw SecureMessagingError(); // cannot fit one Lc' byte
    OSServices::WipedBytes wrapped = wrappedHeader(command);
    // The cryptogram: the data padded with 80 00.., enciphered in place.
    OSServices::WipedBytes crypt(command + 5, command + 5 + lc);
    crypt.resize(cryptLength, 0x00);
    crypt[lc] = 0x80;
    std::memset(m_chainingValue, 0, 8);
    cbcPass(sessionCiphers().enc, 3, crypt.data(), static_cast<uint16_t>(cryptLength), false,
            m_chainingValue);
    // The length of DO 87 counts the 01 byte before the cryptogram, so 24 enciphered bytes give
    // 25. Above 127 it takes the 81 form: 120 data bytes become 128, and 129 is written as 81 81.
    const uint32_t l = cryptLength + 1;
    wrapped.push_back(0x87);
    if (l > 127)
        wrapped.push_back(0x81);
    wrapped.push_back(static_cast<uint8_t>(l));
    wrapped.push_back(0x01);
    wrapped.insert(wrapped.end(), crypt.begin(), crypt.end());
    const uint8_t le = hasLe ? command[length - 1] : 0;
    if (hasLe)
        wrapped.insert(wrapped.end(), {0x97, 0x01, le});
    sealWrapped(wrapped, hasLe ? 4 : 3, hasLe, le, out, outLength);
}

// The checksum covers these four bytes as sent, so the secure messaging bits must already be set
// in CLA: 00 becomes 0C. The fifth byte holds the place of Lc', which sealWrapped fills in.
OSServices::WipedBytes NIMBASM::wrappedHeader(const uint8_t* command)
{
    OSServices::WipedBytes wrapped;
    wrapped.reserve(kMaxWrappedLength);
    wrapped.insert(wrapped.end(), {static_cast<uint8_t>(command[0] | 0x0C), command[1], command[2],
                                   command[3], 0x00});
    return wrapped;
}

void NIMBASM::sealWrapped(OSServices::WipedBytes& wrapped, uint8_t isoCase, bool hasLe, uint8_t le,
                          uint8_t* out, uint32_t* outLength)
{
    // Header and Lc' placeholder first, the data objects after them.
    const uint32_t objects = static_cast<uint32_t>(wrapped.size()) - 5;
    uint8_t mac[8];
    // Runs before DO 8E is appended and Lc' is known; neither is part of the checksum.
    checksum(wrapped.data(), wrapped.data() + 5, objects, mac);
    wrapped.insert(wrapped.end(), {0x8E, 0x08});
    wrapped.insert(wrapped.end(), mac, mac + 8);
    // DO 8E takes 10 bytes: tag, length and 8 checksum bytes. With Le, 232 data bytes or more pass
    // the earlier limit but give 244 + 3 + 10 = 257 and are refused here.
    const uint32_t n = objects + 10;
    if (n > 255)
        throw SecureMessagingError();
    wrapped[4] = static_cast<uint8_t>(n);
    if (isoCase == 1) {
        wrapped.push_back(0x00);
    } else if (hasLe) {
        // n - 10: DOs 87 and 97 without DO 8E.
        const bool small = le >= 1 && le <= 231 && (isoCase == 2 || n - 10 <= 254);
        // A small Le is sent as 00 because the wrapped reply is longer than the plain one; the
        // true value travels in DO 97. Le 10 goes out as 00, Le F0 as F0.
        wrapped.push_back(small ? 0x00 : le);
    }
    const uint32_t total = static_cast<uint32_t>(wrapped.size());
    // The counter has moved by now, so a second call wraps under the next value. An output buffer
    // of 261 bytes (header, Lc', 255, Le) is enough for any command.
    if (*outLength < total) {
        *outLength = total;
        throw SecureMessagingBufferTooSmallError();
    }
    std::memcpy(out, wrapped.data(), total);
    *outLength = total;
}

void NIMBASM::DecryptApdu(uint8_t isoCase, const uint8_t* reply, uint32_t length, uint8_t* out,
                          uint32_t* outLength)
{
    if (!out || !outLength)
        throw SecureMessagingError();
    static const uint8_t kNothing = 0;
    // An absent reply is treated as an empty one, so it takes the malformed path, which moves the
    // counter and throws.
    if (!reply) {
        reply = &kNothing;
        length = 0;
    }
    if (isoCase == 2 || isoCase == 4)
        DecryptApduCase2Or4(reply, length, out, outLength);
    else
        DecryptApduCase1Or3(reply, length, out, outLength);
}

// Expects 99 02 SW1 SW2 8E 08 and 8 checksum bytes, 14 in all. The length is tested first, which
// keeps the reads of the tags within the reply.
void NIMBASM::DecryptApduCase1Or3(const uint8_t* reply, uint32_t length, uint8_t* out,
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
    // checksum moves the counter itself, so each path through here moves it exactly once. The
    // checksum covers the 4 bytes of DO 99.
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

// Walks an optional DO 87, then DO 99 and DO 8E, and checks the whole structure before any
// cryptography. A reply without data, such as an error status, starts at DO 99 and yields only the
// two status bytes.
void NIMBASM::DecryptApduCase2Or4(const uint8_t* reply, uint32_t length, uint8_t* out,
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
            // The order matters: value[0] is read only once l bytes are known to be there. 87 09
            // 01 and 8 bytes gives l = 9 and one cipher block.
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
    // Covers everything before DO 8E, tags and lengths included. Nothing is deciphered unless it
    // matches.
    checksum(nullptr, reply, static_cast<uint32_t>(p - reply), mac);
    if (!sameMac(mac, p + 2))
        throw SecureMessagingError();

    OSServices::WipedBytes buffer(cryptLength);
    uint8_t* const plain = buffer.data();
    uint32_t plainLength = 0;
    if (crypt) {
        std::memcpy(plain, crypt, cryptLength);
        std::memset(m_chainingValue, 0, 8);
        cbcPass(sessionCiphers().enc, 4, plain, static_cast<uint16_t>(cryptLength), false,
                m_chainingValue);
        // Strips zeros back to the 80 that ends the data: 01 02 80 00 00 00 00 00 stops at i = 3
        // and leaves 2 bytes. Zeros that belong to the data lie before the 80 and are kept.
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
