/*
 * Gives single, two-key and three-key DES one set of entry points. The ECB and CBC calls pass a
 * loop, the keys and a direction to DesModes and keep nothing in the object; the two MACs run
 * their own chain here. The block calls at the end work instead on m_key, which must be given a
 * key before it can encrypt or decrypt.
 */
#include "crypto/Des.h"

#include <cstring>
#include <string.h>

#include "crypto/DesModes.h"

using DesModes::Transform;

Des::Des()
{
    InitLock();
}

void Des::InitLock()
{
    DesCore::InitTables();
}

void Des::DesEncryptECB(const char* key, const char* in, int len, char* out)
{
    DesModes::RunSingle(DesModes::Ecb, key, false, in, len, out);
}

void Des::DesDecryptECB(const char* key, const char* in, int len, char* out)
{
    DesModes::RunSingle(DesModes::Ecb, key, true, in, len, out);
}

void Des::DesEncrypt2ECB(const char* key1, const char* key2, const char* in, int len, char* out)
{
    // The two-key form is the three-key form with K1 passed again as the third key.
    DesModes::RunTriple(DesModes::Ecb, key1, key2, key1, false, in, len, out);
}

void Des::DesDecrypt2ECB(const char* key1, const char* key2, const char* in, int len, char* out)
{
    DesModes::RunTriple(DesModes::Ecb, key1, key2, key1, true, in, len, out);
}

void Des::DesEncrypt3ECB(const char* key1, const char* key2, const char* key3, const char* in,
                         int len, char* out)
{
    DesModes::RunTriple(DesModes::Ecb, key1, key2, key3, false, in, len, out);
}

void Des::DesDecrypt3ECB(const char* key1, const char* key2, const char* key3, const char* in,
                         int len, char* out)
{
    DesModes::RunTriple(DesModes::Ecb, key1, key2, key3, true, in, len, out);
}

void Des::DesEncryptCBC(const char* key, const char* in, int len, char* out)
{
    DesModes::RunSingle(DesModes::CbcEncrypt, key, false, in, len, out);
}

void Des::DesDecryptCBC(const char* key, const char* in, int len, char* out)
{
    // The loop and the flag must agree: CbcDecrypt XORs after the cipher and so needs the
    // decrypting schedule, whereas ECB uses one loop for both directions.
    DesModes::RunSingle(DesModes::CbcDecrypt, key, true, in, len, out);
}

void Des::DesEncrypt2CBC(const char* key1, const char* key2, const char* in, int len, char* out)
{
    DesModes::RunTriple(DesModes::CbcEncrypt, key1, key2, key1, false, in, len, out);
}

void Des::DesDecrypt2CBC(const char* key1, const char* key2, const char* in, int len, char* out)
{
    DesModes::RunTriple(DesModes::CbcDecrypt, key1, key2, key1, true, in, len, out);
}

void Des::DesEncrypt3CBC(const char* key1, const char* key2, const char* key3, const char* in,
                         int len, char* out)
{
    DesModes::RunTriple(DesModes::CbcEncrypt, key1, key2, key3, false, in, len, out);
}

void Des::DesDecrypt3CBC(const char* key1, const char* key2, const char* key3, const char* in,
                         int len, char* out)
{
    DesModes::RunTriple(DesModes::CbcDecrypt, key1, key2, key3, true, in, len, out);
}

void Des::DesMAC(const char* key, const char* in, int len, char* mac)
{
    if (len < 8)
        return;
    Transform t;
    t.Single(key, false);
    const unsigned char* src = reinterpret_cast<const unsigned char*>(in);
    uint64_t chain = DesCore::Load(src);
    // The chain starts as the vector, so the first data block is at offset 8. With len = 28 the
    // blocks at 8 and 16 are chained and the last 4 bytes ignored; with len below 16 mac receives
    // the vector itself.
    for (int j = 8; j + 8 <= len; j += 8)
        chain = t.Apply(chain ^ DesCore::Load(src + j));
    DesCore::Store(chain, reinterpret_cast<unsigned char*>(mac));
    chain = 0;
}

void Des::DesMAC3DES(const char* key1, const char* key2, const char* key3, const char* in, int len,
                     char* mac)
{
    if (len < 8)
        return;
    Transform t;
    t.Single(key1, false);
    const unsigned char* src = reinterpret_cast<const unsigned char*>(in);
    uint64_t chain = DesCore::Load(src);
    int blocks = 0;
    for (int j = 8; j + 8 <= len; j += 8, ++blocks)
        chain = t.Apply(chain ^ DesCore::Load(src + j));
    // Without a whole data block the vector goes to mac untransformed, as in DesMAC.
    if (blocks > 0) {
        // The final transformation: D(K2), then E(K3), on the last chained block.
        DesCore::Schedule d2, e3;
        DesCore::SetKey(reinterpret_cast<const unsigned char*>(key2), true, d2);
        DesCore::SetKey(reinterpret_cast<const unsigned char*>(key3), false, e3);
        chain = DesCore::Crypt1(DesCore::Crypt1(chain, d2), e3);
        // The Transform wipes its own schedules when it goes, but these two are plain structs and
        // have to be wiped by hand.
        DesCore::Wipe(d2);
        DesCore::Wipe(e3);
    }
    DesCore::Store(chain, reinterpret_cast<unsigned char*>(mac));
    chain = 0;
}

void Des::XOR(const char* a, const char* b, char* out)
{
    // Byte i of both inputs is read before out[i] is written, so out may be a or b itself.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>(a[i] ^ b[i]);
}

int Des::DesInit(int mode)
{
    return m_key.Init(mode);
}
void Des::SetKey(const char* key)
{
    m_key.SetKey(key);
}
void Des::DesEncrypt(char* block)
{
    m_key.Encrypt(block);
}
void Des::DesDecrypt(char* block)
{
    m_key.Decrypt(block);
}
void Des::DesDone()
{
    m_key.Done();
}
