/*
 * Runs single or triple DES over buffers in ECB or CBC mode. RunSingle and RunTriple put the key
 * schedules into a Transform, hand it to the chosen loop and let its destructor wipe them; the
 * loop calls Apply once for each whole block. BlockKey is separate: it keeps its schedules between
 * calls, from SetKey until Done or the next SetKey.
 */
#include "crypto/DesModes.h"

#include "crypto/Overlap.h"
#include "services/ckExcept.h"

namespace DesModes {

Transform::~Transform()
{
    for (auto& one : s)
        DesCore::Wipe(one);
}

void Transform::Single(const char* key, bool decrypt)
{
    DesCore::InitTables();
    DesCore::SetKey(reinterpret_cast<const unsigned char*>(key), decrypt, s[0]);
    ede = false;
}

void Transform::Triple(const char* a, const char* b, const char* c, bool decrypt)
{
    DesCore::InitTables();
    auto k = [](const char* p) { return reinterpret_cast<const unsigned char*>(p); };
    if (!decrypt) {
        DesCore::SetKey(k(a), false, s[0]);
        DesCore::SetKey(k(b), true, s[1]);
        DesCore::SetKey(k(c), false, s[2]);
    } else {
        // Decryption undoes the stages last first: D(c), E(b), D(a). Apply uses s in index order,
        // so the reversal has to be made here.
        DesCore::SetKey(k(c), true, s[0]);
        DesCore::SetKey(k(b), false, s[1]);
        DesCore::SetKey(k(a), true, s[2]);
    }
    ede = true;
}

uint64_t Transform::Apply(uint64_t block) const
{
    return ede ? DesCore::Crypt3(block, s[0], s[1], s[2]) : DesCore::Crypt1(block, s[0]);
}

// Only reports whether the mode is supported; a key already set stays in force, even when the
// result is -1.
int BlockKey::Init(int mode)
{
    DesCore::InitTables();
    return mode == 0 ? 0 : -1;
}

void BlockKey::SetKey(const char* key)
{
    DesCore::InitTables();
    const unsigned char* k = reinterpret_cast<const unsigned char*>(key);
    // Both directions are prepared at once, so Encrypt and Decrypt can alternate without another
    // key set-up.
    DesCore::SetKey(k, false, m_enc);
    DesCore::SetKey(k, true, m_dec);
    m_set = true;
}

void BlockKey::Encrypt(char* block) const
{
    if (!m_set)
        throw ckeGeneralError();
    unsigned char* b = reinterpret_cast<unsigned char*>(block);
    DesCore::Store(DesCore::Crypt1(DesCore::Load(b), m_enc), b);
}

void BlockKey::Decrypt(char* block) const
{
    if (!m_set)
        throw ckeGeneralError();
    unsigned char* b = reinterpret_cast<unsigned char*>(block);
    DesCore::Store(DesCore::Crypt1(DesCore::Load(b), m_dec), b);
}

void BlockKey::Done()
{
    DesCore::Wipe(m_enc);
    DesCore::Wipe(m_dec);
    m_set = false;
}

void Ecb(const Transform& t, const char* in, int len, char* out)
{
    if (len < 8)
        return;
    BlockModes::InputGuard g(in, len, out, 0);
    const unsigned char* src = g.Data();
    unsigned char* dst = reinterpret_cast<unsigned char*>(out);
    // Only whole blocks: a trailing partial block would be read past the caller's data.
    for (int j = 0; j + 8 <= len; j += 8)
        DesCore::Store(t.Apply(DesCore::Load(src + j)), dst + j);
}

void CbcEncrypt(const Transform& t, const char* in, int len, char* out)
{
    if (len < 16)
        return;
    BlockModes::InputGuard g(in, len, out, 8);
    const unsigned char* src = g.Data();
    unsigned char* dst = reinterpret_cast<unsigned char*>(out);
    uint64_t chain = DesCore::Load(src);
    for (int j = 8; j + 8 <= len; j += 8) {
        chain = t.Apply(chain ^ DesCore::Load(src + j));
        // The vector produces no output, so each result lands 8 bytes before its input offset:
        // with len = 24 the blocks at 8 and 16 go to out at 0 and 8.
        DesCore::Store(chain, dst + j - 8);
    }
    chain = 0;
}

void CbcDecrypt(const Transform& t, const char* in, int len, char* out)
{
    if (len < 16)
        return;
    BlockModes::InputGuard g(in, len, out, 8);
    const unsigned char* src = g.Data();
    unsigned char* dst = reinterpret_cast<unsigned char*>(out);
    uint64_t prev = DesCore::Load(src);
    for (int j = 8; j + 8 <= len; j += 8) {
        uint64_t c = DesCore::Load(src + j);
        DesCore::Store(t.Apply(c) ^ prev, dst + j - 8);
        // The next block is XORed with this ciphertext, not with the plaintext just stored, so c
        // is loaded before the store and carried over.
        prev = c;
    }
}

void RunSingle(Loop loop, const char* key, bool decrypt, const char* in, int len, char* out)
{
    Transform t;
    t.Single(key, decrypt);
    loop(t, in, len, out);
}

void RunTriple(Loop loop, const char* a, const char* b, const char* c, bool decrypt, const char* in,
               int len, char* out)
{
    Transform t;
    t.Triple(a, b, c, decrypt);
    loop(t, in, len, out);
}

} // namespace DesModes
