#pragma once
// A key of the card's signature application made through the PKCS#11 calls, shared by the
// in-process and the bench tests: the SO sets up the DS PUK and the DS PIN with C_InitPIN4, the
// user imports an OpenSSL RSA-2048 key as a DS token key (CKA_ALWAYS_AUTHENTICATE, after a
// context-specific login with the DS PIN) and logs out again; OpenSSL checks its signatures.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/LoginCalls.h"
#include "card/OpenSslRsa.h"
#include "crypto/OpenSslRsaKey.h"
#include "services/zetPkcs11.h"

namespace dssign {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomData(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

inline Bytes Number(EVP_PKEY* key, const char* name)
{
    return testutil::KeyNumber(key, name);
}

inline CK_UTF8CHAR_PTR Chars(std::string& text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(&text[0]);
}

// The SO makes the DS PUK and sets the DS PIN with it; the code of the first failing call.
inline CK_RV SetUpDsPin(CK_SESSION_HANDLE h, std::string so, std::string puk, std::string dsPin)
{
    CK_RV rv = C_Login(h, CKU_SO, Chars(so), so.size());
    if (rv == CKR_OK)
        rv = C_InitPIN4(h, nullptr, 0, Chars(puk), puk.size(), 4, 0);
    if (rv == CKR_OK)
        rv = C_InitPIN4(h, Chars(puk), puk.size(), Chars(dsPin), dsPin.size(), 3, 0);
    const CK_RV out = C_Logout(h);
    return rv != CKR_OK ? rv : out;
}

// An OpenSSL RSA-2048 key one of whose CRT parts (dp, dq, qinv) is shorter than half the
// modulus, as about one key in forty has; null if none came in 2000 tries.
inline EVP_PKEY* RsaKeyWithShortCrtPart()
{
    for (int i = 0; i < 2000; ++i) {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        if (key == nullptr)
            return nullptr;
        for (const char* part : {OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
            if (Number(key, part).size() < 128)
                return key;
        EVP_PKEY_free(key);
    }
    return nullptr;
}

// An OpenSSL RSA-2048 key and its token object on the card.
struct DsKey {
    DsKey() = default;
    DsKey(const DsKey&) = delete;
    DsKey& operator=(const DsKey&) = delete;
    ~DsKey() { EVP_PKEY_free(pkey); }
    EVP_PKEY* pkey = nullptr;
    Bytes modulus, exponent;
    CK_OBJECT_HANDLE handle = 0;

    // The PKCS #1 v1.5 block OpenSSL's public operation must give for a signature of data.
    Bytes ExpectedBlock(const EVP_MD* md, const Bytes& data) const
    {
        if (md == nullptr)
            return Pkcs1Block(modulus.size(), data);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
        return Pkcs1Block(modulus.size(), DigestInfo(md, Bytes(digest, digest + length)));
    }
    // Whether OpenSSL accepts signature as the signature of data under the key.
    bool Verifies(const EVP_MD* md, const Bytes& data, const Bytes& signature) const
    {
        return signature.size() == modulus.size() &&
               RsaPublic(modulus, exponent, signature) == ExpectedBlock(md, data);
    }
};

// The user logs in, gives the DS PIN for the next card operation, imports key (a new RSA-2048
// key unless key.pkey is set) as a DS token key
// (a public object, so that it stays visible once the user has logged out) and logs out. The
// code of the first failing call.
inline CK_RV ImportDsKey(CK_SESSION_HANDLE h, std::string userPin, std::string dsPin, DsKey& key)
{
    if (key.pkey == nullptr)
        key.pkey = EVP_RSA_gen(2048);
    if (key.pkey == nullptr)
        return CKR_HOST_MEMORY;
    key.modulus = Number(key.pkey, OSSL_PKEY_PARAM_RSA_N);
    key.exponent = Number(key.pkey, OSSL_PKEY_PARAM_RSA_E);
    Bytes d = Number(key.pkey, OSSL_PKEY_PARAM_RSA_D);
    Bytes p = Number(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    Bytes q = Number(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    Bytes dp = Number(key.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    Bytes dq = Number(key.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    Bytes qinv = Number(key.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    unsigned char id[] = {0x44, 0x53};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_SIGN, &yes, 1},
                        {CKA_SIGN_RECOVER, &yes, 1},
                        {CKA_ALWAYS_AUTHENTICATE, &yes, 1},
                        {CKA_ID, id, sizeof id},
                        {CKA_MODULUS, key.modulus.data(), key.modulus.size()},
                        {CKA_PUBLIC_EXPONENT, key.exponent.data(), key.exponent.size()},
                        {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                        {CKA_PRIME_1, p.data(), p.size()},
                        {CKA_PRIME_2, q.data(), q.size()},
                        {CKA_EXPONENT_1, dp.data(), dp.size()},
                        {CKA_EXPONENT_2, dq.data(), dq.size()},
                        {CKA_COEFFICIENT, qinv.data(), qinv.size()}};
    CK_RV rv = C_Login(h, CKU_USER, Chars(userPin), userPin.size());
    if (rv == CKR_OK)
        rv = C_Login(h, CKU_CONTEXT_SPECIFIC, Chars(dsPin), dsPin.size());
    if (rv == CKR_OK)
        rv = C_CreateObject(h, t, sizeof t / sizeof t[0], &key.handle);
    for (Bytes* secret : {&d, &p, &q, &dp, &dq, &qinv})
        OPENSSL_cleanse(secret->data(), secret->size());
    const CK_RV out = C_Logout(h);
    return rv != CKR_OK ? rv : out;
}

// Threads that each open a public session on the slot and draw 300 random bytes at a time until
// Stop(). The constructor returns once every thread has drawn once (or failed to open its
// session), so what the caller does next runs while they draw. Failures counts every session or
// draw that did not succeed; Draws the draws made.
class RandomDrawers {
public:
    RandomDrawers(CK_SLOT_ID slot, int count)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, slot] { Draw(slot); });
        while (m_started.load() < count)
            std::this_thread::yield();
    }
    ~RandomDrawers() { Stop(); }
    RandomDrawers(const RandomDrawers&) = delete;
    RandomDrawers& operator=(const RandomDrawers&) = delete;

    void Stop()
    {
        m_done = true;
        for (std::thread& t : m_threads)
            if (t.joinable())
                t.join();
    }
    int Failures() const { return m_failures.load(); }
    int Draws() const { return m_draws.load(); }

private:
    void Draw(CK_SLOT_ID slot)
    {
        CK_SESSION_HANDLE s = 0;
        CK_SESSION_INFO info{};
        if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
            C_GetSessionInfo(s, &info) != CKR_OK || info.state != CKS_RO_PUBLIC_SESSION) {
            ++m_failures;
            ++m_started;
            return;
        }
        Bytes buffer(300);
        bool first = true;
        do {
            if (C_GenerateRandom(s, buffer.data(), buffer.size()) != CKR_OK)
                ++m_failures;
            ++m_draws;
            if (first)
                ++m_started;
            first = false;
        } while (!m_done.load());
        if (C_CloseSession(s) != CKR_OK)
            ++m_failures;
    }

    std::atomic<bool> m_done{false};
    std::atomic<int> m_started{0}, m_failures{0}, m_draws{0};
    std::vector<std::thread> m_threads;
};

} // namespace dssign
