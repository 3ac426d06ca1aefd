#pragma once
// ECB, CBC and CBC-MAC loops over the DES engine, shared by Des and ZetDes.
#include "crypto/DesCore.h"

namespace DesModes {

// The block transform of one operation: one schedule (single DES) or three (EDE forms).
struct Transform {
    DesCore::Schedule s[3];
    bool ede = false;

    Transform() = default;
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
    ~Transform();

    void Single(const char* key, bool decrypt);
    // Encryption E(a) D(b) E(c); decryption D(c) E(b) D(a).
    void Triple(const char* a, const char* b, const char* c, bool decrypt);
    uint64_t Apply(uint64_t block) const;
};

// The one-block interface of Des and ZetDes: a key schedule held by the object, set by SetKey
// and wiped by Done and on destruction. The working tables themselves are process-wide and
// only read.
class BlockKey {
public:
    BlockKey() = default;
    BlockKey(const BlockKey& o) = default;
    BlockKey& operator=(const BlockKey& o) = default;
    ~BlockKey() { Done(); }

    int Init(int mode); // 0 = the standard cipher (IP, rounds, FP): 0; any other mode: -1
    void SetKey(const char* key);
    // One 8-byte block in place; before SetKey (or after Done) ckeGeneralError, block untouched.
    void Encrypt(char* block) const;
    void Decrypt(char* block) const;
    void Done();

private:
    DesCore::Schedule m_enc{}, m_dec{};
    bool m_set = false;
};

void Ecb(const Transform& t, const char* in, int len, char* out);
void CbcEncrypt(const Transform& t, const char* in, int len, char* out);
void CbcDecrypt(const Transform& t, const char* in, int len, char* out);

// One whole operation of Des and ZetDes: the transform of the key(s) in the given direction,
// run through one of the loops above, its schedules wiped at the end.
using Loop = void (*)(const Transform& t, const char* in, int len, char* out);
void RunSingle(Loop loop, const char* key, bool decrypt, const char* in, int len, char* out);
// Encryption E(a) D(b) E(c); decryption D(c) E(b) D(a).
void RunTriple(Loop loop, const char* a, const char* b, const char* c, bool decrypt, const char* in,
               int len, char* out);

} // namespace DesModes
