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

void Ecb(const Transform& t, const char* in, int len, char* out);
void CbcEncrypt(const Transform& t, const char* in, int len, char* out);
void CbcDecrypt(const Transform& t, const char* in, int len, char* out);

}  // namespace DesModes
