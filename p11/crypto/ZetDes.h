#pragma once
// DES and triple DES in ECB form for the secure-messaging layer, which does its own chaining.
// Same cipher and key conventions as Des; the ECB operations keep nothing between calls, so
// distinct objects may run on different threads at the same time. Every operation returns 0.
#include "crypto/DesModes.h"

class ZetDes {
public:
    ZetDes();

    int DesEncryptECB(const char* key, const char* in, int len, char* out);
    int DesDecryptECB(const char* key, const char* in, int len, char* out);
    int DesEncrypt2ECB(const char* key1, const char* key2, const char* in, int len, char* out);
    int DesDecrypt2ECB(const char* key1, const char* key2, const char* in, int len, char* out);
    int DesEncrypt3ECB(const char* key1, const char* key2, const char* key3, const char* in,
                       int len, char* out);
    int DesDecrypt3ECB(const char* key1, const char* key2, const char* key3, const char* in,
                       int len, char* out);

    // One block at a time, as on Des: DesInit(0), SetKey, DesEncrypt/DesDecrypt of 8 bytes in
    // place, DesDone (wipes the key schedule; so does the destructor).
    int DesInit(int mode);
    void SetKey(const char* key);
    void DesEncrypt(char* block);
    void DesDecrypt(char* block);
    void DesDone();

private:
    DesModes::BlockKey m_key;
};
