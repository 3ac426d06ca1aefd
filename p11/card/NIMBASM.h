#pragma once
// ISO 7816-4 secure messaging of one reader connection: two-key triple-DES CBC cryptograms (zero
// initial value), ISO 9797-1 MAC algorithm 3 with padding method 2 as checksum, and an 8-byte
// big-endian send sequence counter advanced once per wrapped command and once per unwrapped reply.
#include "services/WipedBytes.h"

#include <cstdint>
#include <memory>

namespace NIMBALib {

class NIMBASM {
public:
    static constexpr uint32_t kMaxMasterKeyLength = 256;
    // The longest wrapped command: header, a one-byte Lc' of at most 255 and Le'.
    static constexpr uint32_t kMaxWrappedLength = 5 + 255 + 1;

    NIMBASM();
    ~NIMBASM();
    NIMBASM(const NIMBASM&) = delete;
    NIMBASM& operator=(const NIMBASM&) = delete;

    // Key-layout flag set: checksum key at bytes 16..31 of the block; clear: at bytes 24..39.
    // The encryption key is always bytes 0..15. Blocks shorter than the layout needs, longer than
    // 256 bytes or null are refused with SecureMessagingError. The counter becomes 0.
    void SetMasterKeys(const uint8_t* keys, uint32_t length, bool macKeyAt16);
    // As SetMasterKeys, then the first 32 challenge bytes are XORed into the two session keys
    // (16 each). A challenge shorter than 32 bytes is refused with SecureMessagingError.
    void SetMasterKeysWithChallenge(const uint8_t* keys, uint32_t length, const uint8_t* challenge,
                                    uint32_t challengeLength, bool macKeyAt16);
    void GetMasterKeys(uint8_t* buffer, uint32_t* length) const;
    void SetCounter(const uint8_t* counter);
    void GetCounter(uint8_t* counter) const;
    void IncrementUseCount();

    // Wraps a plain short-form command (length 4, 5, Lc + 5 or Lc + 6) and reports its ISO case
    // (1 to 4). outLength: in the capacity, out the wrapped length (also when it did not fit).
    void EncryptApdu(const uint8_t* command, uint32_t length, uint8_t* out, uint32_t* outLength,
                     uint8_t& isoCase);
    // Checks and unwraps a protected reply to a command of the given case into response data
    // followed by SW1 SW2 (the status word inside DO 99).
    void DecryptApdu(uint8_t isoCase, const uint8_t* reply, uint32_t length, uint8_t* out,
                     uint32_t* outLength);

    // One CBC pass in place. Modes: 1 checksum step (single DES, data unchanged), 2 checksum end
    // (last block with the whole key), 3 encipher, 4 decipher. Key length 8, 16 or 24.
    void des_CBC(int mode, const uint8_t* key, uint8_t keyLength, uint8_t* data, uint16_t length,
                 bool padding, uint8_t* chainingValue);
    // One ECB pass in place: encipher for mode 3, decipher otherwise.
    void des_ECB(int mode, const uint8_t* key, uint8_t keyLength, uint8_t* data, uint16_t length);

private:
    struct SessionCiphers;
    // The ciphers of the current session keys, scheduled on first use after a key setting.
    SessionCiphers& sessionCiphers();
    // Session keys from the key block, mixed with the first 32 challenge bytes when given.
    void deriveSessionKeys(const uint8_t* keys, uint32_t length, bool macKeyAt16,
                           const uint8_t* challenge);
    // MAC over counter (advanced first), optional padded header, and the data objects.
    void checksum(const uint8_t* header, const uint8_t* objects, uint32_t objectsLength,
                  uint8_t mac[8]);
    // The wrapping of each ISO case; EncryptApdu has checked the command's form.
    void EncryptApduCase1(const uint8_t* command, uint32_t length, uint8_t* out,
                          uint32_t* outLength);
    void EncryptApduCase2(const uint8_t* command, uint32_t length, uint8_t* out,
                          uint32_t* outLength);
    void EncryptApduCase3Or4(const uint8_t* command, uint32_t length, uint8_t* out,
                             uint32_t* outLength);
    // CLA | 0x0C, INS, P1, P2 and a place for Lc'.
    static OSServices::WipedBytes wrappedHeader(const uint8_t* command);
    // Appends DO 8E over header and data objects, sets Lc', appends Le' and copies the command out.
    void sealWrapped(OSServices::WipedBytes& wrapped, uint8_t isoCase, bool hasLe, uint8_t le,
                     uint8_t* out, uint32_t* outLength);
    // The unwrapping of a reply to a case 1 or 3 command (status word only) and to a case 2 or 4
    // command (optional cryptogram, then the status word).
    void DecryptApduCase1Or3(const uint8_t* reply, uint32_t length, uint8_t* out,
                             uint32_t* outLength);
    void DecryptApduCase2Or4(const uint8_t* reply, uint32_t length, uint8_t* out,
                             uint32_t* outLength);

    uint8_t m_masterKeys[kMaxMasterKeyLength];
    uint32_t m_masterKeyLength;
    uint8_t m_encKey[24];
    uint8_t m_macKey[24];
    uint8_t m_sessionKeyLength;
    uint8_t m_chainingValue[8];
    uint8_t m_counter[8];
    std::unique_ptr<SessionCiphers> m_ciphers;
};

// Helpers of the reply parser.
void memxor8(uint8_t* a, const uint8_t* b);
uint16_t tlv_getLength(const uint8_t* p);
int tlv_getLengthBytes(const uint8_t* p);
const uint8_t* tlv_skipLength(const uint8_t* p);

} // namespace NIMBALib
