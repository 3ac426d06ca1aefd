// The card's own cryptography, done with OpenSSL so that it is an independent check of the
// library's primitives.
#pragma once

#include "SimBytes.h"

namespace cardsim::crypto {

Bytes random(size_t n);
Bytes sha1(const Bytes& data);

// DES family by key length: 8 = single DES, 16 = two-key EDE, 24 = three-key EDE.
// Data must be a multiple of 8 bytes. CBC uses the given 8-byte IV (zero when empty).
Bytes desEcb(const Bytes& key, const Bytes& data, bool encrypt);
Bytes desCbc(const Bytes& key, const Bytes& data, bool encrypt, const Bytes& iv = {});
// AES by key length 16/24/32; data a multiple of 16.
Bytes aesEcb(const Bytes& key, const Bytes& data, bool encrypt);
Bytes aesCbc(const Bytes& key, const Bytes& data, bool encrypt, const Bytes& iv = {});

// ISO 9797-1 padding method 2: 80 then zeros up to a multiple of the block (always adds).
Bytes padIso(const Bytes& data, size_t block = 8);
// Removes method-2 padding; false when no 80 marker ends the data.
bool unpadIso(Bytes& data);

// ISO 9797-1 MAC algorithm 3 (single DES CBC under K1, final block EDE under K1/K2) over data that
// is already a multiple of 8 bytes. key: 16 bytes.
Bytes retailMac(const Bytes& key16, const Bytes& data);
// Plain CBC-MAC with zero IV (ISO 9797-1 algorithm 1), data zero-padded to the block size.
Bytes cbcMacDes(const Bytes& key, const Bytes& data);
Bytes cbcMacAes(const Bytes& key, const Bytes& data);

struct RsaKey {
    Bytes n, e, d, p, q, dp, dq, qinv;
    bool hasPrivate() const { return !d.empty() || (!p.empty() && !q.empty()); }
    size_t modulusBytes() const { return n.size(); }
};

// A fresh key of `bits` bits with public exponent e (65537 when empty).
RsaKey rsaGenerate(unsigned bits, const Bytes& e);
// Fills n, d, dp, dq, qinv from p, q and e when only those are given. False when impossible.
bool rsaComplete(RsaKey& k);
// Raw RSA (input as big-endian number below n, output |n| bytes). Empty on error.
Bytes rsaPrivateRaw(const RsaKey& k, const Bytes& in);
Bytes rsaPublicRaw(const RsaKey& k, const Bytes& in);
// PKCS#1 v1.5: block type 1 signature, block type 2 encryption and decryption. Empty on error.
Bytes rsaSignPkcs1(const RsaKey& k, const Bytes& digestInfo);
Bytes rsaEncryptPkcs1(const RsaKey& k, const Bytes& msg);
std::optional<Bytes> rsaDecryptPkcs1(const RsaKey& k, const Bytes& cipher);

// Diffie-Hellman in the 1024-bit MODP group of RFC 2409 with g = 2.
Bytes dhPrime();
Bytes dhGenerator();
// g^x mod p, |p| bytes.
Bytes dhPublic(const Bytes& x);
// peer^x mod p, |p| bytes; empty when peer is not in 2 .. p-2.
Bytes dhShared(const Bytes& peer, const Bytes& x);

// Left-pads (or strips leading zero bytes) to n bytes.
Bytes fit(const Bytes& b, size_t n);

} // namespace cardsim::crypto
