// What the reliability driver checks with: the names of result codes, and an independent check
// of an RSA PKCS #1 v1.5 signature with SHA-256 (s^e mod n against the encoding, OpenSSL's
// big numbers and digest only).
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <map>
#include <string>

namespace reliability {

// A code the table lacks comes back as its hex value, such as 0x70 for CKR_MECHANISM_INVALID, so
// different codes never share a text. Worker::count relies on that, since the text is part of its
// map key.
inline std::string RvName(CK_RV rv)
{
    // Built once, on the first call, and only read afterwards, so the worker threads can look
    // codes up at the same time.
    static const std::map<CK_RV, const char*> names{
        {CKR_OK, "CKR_OK"},
        {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
        {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
        {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
        {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
        {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
        {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
        {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
        {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
        {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
        {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
        {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
        {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
        {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
        {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
        {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
        {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
        {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    };
    auto it = names.find(rv);
    if (it != names.end())
        return it->second;
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(rv));
    return hex;
}

// ---- the independent check of a signature: s^e mod n against the PKCS #1 v1.5 encoding ----

inline std::string Sha256(const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

// The modulus and exponent are unsigned big-endian bytes, and k is the modulus length in bytes. It
// must be at least 54, or the padding length computed below wraps around.
inline bool SignatureVerifies(const std::string& message, const std::string& signature,
                              const unsigned char* modulus, size_t k, const unsigned char* exponent,
                              size_t exponentLength)
{
    // This also keeps the conversion of s below, which reads k bytes, inside the signature.
    if (signature.size() != k)
        return false;
    static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};
    const std::string t =
        std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) + Sha256(message);
    // The length is given because the literal starts with a zero byte, which would otherwise end
    // it at once.
    std::string em("\x00\x01", 2);
    // With a 1024-bit key k is 128 and t is 19 + 32 = 51 bytes, so 74 padding bytes bring em to
    // exactly k.
    em += std::string(k - 3 - t.size(), '\xff');
    em += '\0';
    em += t;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = BN_bin2bn(modulus, static_cast<int>(k), nullptr);
    BIGNUM* e = BN_bin2bn(exponent, static_cast<int>(exponentLength), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()),
                          static_cast<int>(k), nullptr);
    BIGNUM* m = BN_new();
    std::string got(k, '\0');
    // A value s + n would give the same power, hence the range check first. The result is padded
    // to k bytes because em begins with a zero byte that a plain conversion would drop.
    const bool ok = BN_cmp(s, n) < 0 && BN_mod_exp(m, s, e, n, ctx) == 1 &&
                    BN_bn2binpad(m, reinterpret_cast<unsigned char*>(&got[0]),
                                 static_cast<int>(k)) == static_cast<int>(k) &&
                    got == em;
    BN_free(m);
    BN_free(s);
    BN_free(e);
    BN_free(n);
    BN_CTX_free(ctx);
    return ok;
}

} // namespace reliability
