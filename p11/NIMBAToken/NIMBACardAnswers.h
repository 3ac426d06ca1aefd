#pragma once
// The parsers of card answers that the NIMBA card API reads: directory lists, public-key
// templates, encryption answers, the secure-messaging key elements, the biometric key's finger
// list and public data, and the security status. Every length in an answer is checked against
// the bytes received; a malformed answer throws ckeDeviceError and yields nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace NimbaAnswers {

// A view of bytes inside an answer.
struct Span {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// One entry of a directory list: file id, name length, name (at most 16 bytes).
struct DirectoryEntry {
    uint16_t id = 0;
    uint8_t nameLength = 0;
    uint8_t name[16] = {};
};

constexpr size_t kMaxNameLength = 16;

// Bytes 2-3 the number of entries, from byte 4 entries of tag, length L, id (2 bytes), L - 2
// name bytes. An answer that ends before the announced entries, or a name over 16 bytes, is
// malformed.
std::vector<DirectoryEntry> ParseDirectory(const uint8_t* answer, size_t length);

// A BER length at `pos`: short, 81 n or 82 hi lo. `pos` moves past it. With
// `anyLongIsTwoBytes`, every first byte with bit 7 set other than 81 is taken as two bytes
// following (the secure-messaging key answer's reading).
size_t ReadLength(const uint8_t* answer, size_t length, size_t& pos,
                  bool anyLongIsTwoBytes = false);

// The RSA public-key template 7F 49 (modulus tag 81, exponent tag 82); at least 8 bytes.
struct PublicKey {
    Span modulus;
    Span exponent;
};
PublicKey ParsePublicKey(const uint8_t* answer, size_t length);

// The answer of an encryption or decryption: tag 80 or 82, its length, the value.
Span ParseCryptoAnswer(const uint8_t* answer, size_t length);
// The value length an encryption answer announces, read from its first bytes only (an answer
// cut short by the receiving buffer).
size_t CryptoAnswerValueLength(const uint8_t* answer, size_t length);

// The card's secure-messaging key elements: generator (80), prime (81), public value (82);
// other tags are skipped. Each of the three must be present and non-empty.
struct DhElements {
    Span g, p, y;
};
DhElements ParseDhElements(const uint8_t* answer, size_t length);

// The enrolled fingers: EA, count n, n finger numbers 1..10; enrolled[number - 1] is set.
void ParseFingers(const uint8_t* answer, size_t length, bool enrolled[10]);

// The value of tag 82 in the flat element list of a biometric public-data answer (empty when
// there is none).
Span ParseBioPublicData(const uint8_t* answer, size_t length);

// True when the security-status answer (3-byte entries) holds the entry 00 00 key.
bool SecurityStatusHolds(const uint8_t* answer, size_t length, uint8_t key);

} // namespace NimbaAnswers
