#pragma once
// DES and its two- and three-key EDE forms (triple DES) on 8-byte blocks.
//
// Keys are 8 bytes each (the low bit of every byte, parity, is ignored). A 16-byte key value
// is passed as K1 = bytes 0..7, K2 = bytes 8..15; a 24-byte one as K1, K2, K3.
// ECB operations transform each whole 8-byte block of in to the same offset of out.
// CBC and MAC operations take in = 8-byte initial vector followed by the data; len counts the
// vector; CBC writes len - 8 bytes to out, the MACs write 8 bytes to mac.
// out may be in itself (or overlap it in any other way).
//
// The working tables are built once per process and only read afterwards; every operation
// keeps its key schedule on its own stack and wipes it, so operations of several threads run
// at the same time without a lock.
#include "crypto/DesModes.h"

class Des {
public:
    Des();

    // Prepares the process-wide tables; safe when called by several threads at once.
    static void InitLock();

    void DesEncryptECB(const char* key, const char* in, int len, char* out);
    void DesDecryptECB(const char* key, const char* in, int len, char* out);
    // E(K1), D(K2), E(K1); decryption D(K1), E(K2), D(K1).
    void DesEncrypt2ECB(const char* key1, const char* key2, const char* in, int len, char* out);
    void DesDecrypt2ECB(const char* key1, const char* key2, const char* in, int len, char* out);
    // E(K1), D(K2), E(K3); decryption D(K3), E(K2), D(K1).
    void DesEncrypt3ECB(const char* key1, const char* key2, const char* key3, const char* in,
                        int len, char* out);
    void DesDecrypt3ECB(const char* key1, const char* key2, const char* key3, const char* in,
                        int len, char* out);

    void DesEncryptCBC(const char* key, const char* in, int len, char* out);
    void DesDecryptCBC(const char* key, const char* in, int len, char* out);
    void DesEncrypt2CBC(const char* key1, const char* key2, const char* in, int len, char* out);
    void DesDecrypt2CBC(const char* key1, const char* key2, const char* in, int len, char* out);
    void DesEncrypt3CBC(const char* key1, const char* key2, const char* key3, const char* in,
                        int len, char* out);
    void DesDecrypt3CBC(const char* key1, const char* key2, const char* key3, const char* in,
                        int len, char* out);

    // CBC-MAC with single DES (ISO/IEC 9797-1 MAC algorithm 1, no padding).
    void DesMAC(const char* key, const char* in, int len, char* mac);
    // The chain under K1, the last block then decrypted under K2 and encrypted under K3
    // (with K3 = K1 the retail MAC, ISO/IEC 9797-1 MAC algorithm 3).
    void DesMAC3DES(const char* key1, const char* key2, const char* key3, const char* in, int len,
                    char* mac);

    // out = a XOR b, 8 bytes.
    static void XOR(const char* a, const char* b, char* out);

    // One block at a time with a key schedule kept in this object: DesInit(0) (returns 0; -1
    // for any mode other than the standard cipher), SetKey, DesEncrypt/DesDecrypt of 8 bytes in
    // place (ckeGeneralError before a key is set), DesDone (wipes the schedule; so does the
    // destructor). The operations above neither use nor change this schedule.
    int DesInit(int mode);
    void SetKey(const char* key);
    void DesEncrypt(char* block);
    void DesDecrypt(char* block);
    void DesDone();

private:
    DesModes::BlockKey m_key;
};
