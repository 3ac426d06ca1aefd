#pragma once
// OpenSSL's side of the RSA checks of the card tests: the public operation, digests, DigestInfo
// and PKCS #1 v1.5 signature blocks, independent of the library's own arithmetic.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// s^e mod n as n's length of bytes; empty when OpenSSL refuses.
inline std::vector<uint8_t> RsaPublic(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e,
                                      const std::vector<uint8_t>& s)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    BIGNUM* out = BN_new();
    std::vector<uint8_t> restored(n.size());
    if (BN_mod_exp(out, bs, be, bn, ctx) != 1 ||
        BN_bn2binpad(out, restored.data(), static_cast<int>(restored.size())) < 0)
        restored.clear();
    BN_free(out);
    BN_free(bs);
    BN_free(be);
    BN_free(bn);
    BN_CTX_free(ctx);
    return restored;
}

inline std::vector<uint8_t> Digest(const EVP_MD* md, const std::string& message)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(message.data(), message.size(), d, &len, md, nullptr);
    return std::vector<uint8_t>(d, d + len);
}

// The DER DigestInfo of a digest, built by OpenSSL's own encoder of the algorithm.
inline std::vector<uint8_t> DigestInfo(const EVP_MD* md, const std::vector<uint8_t>& digest)
{
    // SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING digest }
    unsigned char oid[32];
    ASN1_OBJECT* o = OBJ_nid2obj(EVP_MD_type(md));
    const int oidLen = i2d_ASN1_OBJECT(o, nullptr);
    unsigned char* p = oid;
    i2d_ASN1_OBJECT(o, &p);
    std::vector<uint8_t> algorithm = {0x30, static_cast<uint8_t>(oidLen + 2)};
    algorithm.insert(algorithm.end(), oid, oid + oidLen);
    algorithm.push_back(0x05);
    algorithm.push_back(0x00);
    std::vector<uint8_t> inner = algorithm;
    inner.push_back(0x04);
    inner.push_back(static_cast<uint8_t>(digest.size()));
    inner.insert(inner.end(), digest.begin(), digest.end());
    // Room reserved first: gcc 12 at -O2 warns (-Warray-bounds) about inserting into a vector that
    // was built from an initializer list of two bytes.
    std::vector<uint8_t> out;
    out.reserve(2 + inner.size());
    out.push_back(0x30);
    out.push_back(static_cast<uint8_t>(inner.size()));
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// The EMSA-PKCS1-v1_5 block of a DigestInfo for a modulus of `size` bytes.
inline std::vector<uint8_t> Pkcs1Block(size_t size, const std::vector<uint8_t>& digestInfo)
{
    std::vector<uint8_t> block = {0x00, 0x01};
    block.resize(size - digestInfo.size() - 1, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), digestInfo.begin(), digestInfo.end());
    return block;
}

// True when `signature` is the PKCS #1 v1.5 signature of the SHA-256 `digest` under (n, e).
inline bool VerifiesSha256Pkcs1(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e,
                                const std::vector<uint8_t>& digest,
                                const std::vector<uint8_t>& signature)
{
    return RsaPublic(n, e, signature) == Pkcs1Block(n.size(), DigestInfo(EVP_sha256(), digest));
}
