/*
 * Passes DES and triple DES calls on to DesModes and keeps no cipher logic of its own. The ECB
 * calls take their keys as arguments and leave m_key alone; the block calls work on m_key and need
 * DesInit and SetKey first. The constructor runs DesCore::InitTables before an operation on the
 * object can start.
 */
#include "crypto/ZetDes.h"

#include "crypto/DesModes.h"

ZetDes::ZetDes()
{
    DesCore::InitTables();
}

int ZetDes::DesEncryptECB(const char* key, const char* in, int len, char* out)
{
    // The flag after the key picks the direction: false encrypts, true decrypts.
    DesModes::RunSingle(DesModes::Ecb, key, false, in, len, out);
    return 0;
}

int ZetDes::DesDecryptECB(const char* key, const char* in, int len, char* out)
{
    DesModes::RunSingle(DesModes::Ecb, key, true, in, len, out);
    return 0;
}

int ZetDes::DesEncrypt2ECB(const char* key1, const char* key2, const char* in, int len, char* out)
{
    // Two-key triple DES is the three-key form with key1 used again as the third key.
    DesModes::RunTriple(DesModes::Ecb, key1, key2, key1, false, in, len, out);
    return 0;
}

int ZetDes::DesDecrypt2ECB(const char* key1, const char* key2, const char* in, int len, char* out)
{
    DesModes::RunTriple(DesModes::Ecb, key1, key2, key1, true, in, len, out);
    return 0;
}

int ZetDes::DesEncrypt3ECB(const char* key1, const char* key2, const char* key3, const char* in,
                           int len, char* out)
{
    DesModes::RunTriple(DesModes::Ecb, key1, key2, key3, false, in, len, out);
    return 0;
}

int ZetDes::DesDecrypt3ECB(const char* key1, const char* key2, const char* key3, const char* in,
                           int len, char* out)
{
    DesModes::RunTriple(DesModes::Ecb, key1, key2, key3, true, in, len, out);
    return 0;
}

int ZetDes::DesInit(int mode)
{
    return m_key.Init(mode);
}
void ZetDes::SetKey(const char* key)
{
    m_key.SetKey(key);
}
void ZetDes::DesEncrypt(char* block)
{
    m_key.Encrypt(block);
}
void ZetDes::DesDecrypt(char* block)
{
    m_key.Decrypt(block);
}
void ZetDes::DesDone()
{
    m_key.Done();
}
