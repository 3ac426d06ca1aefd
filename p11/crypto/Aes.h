#pragma once
// AES (FIPS 197) with 128-, 192- and 256-bit keys: ECB, CBC and the CBC-MAC.
//
// Key lengths are in bytes (16, 24 or 32; any other raises ckeKeySizeRange), data lengths in
// bytes; only whole 16-byte blocks are processed. CBC and MAC operations take in = 16-byte
// initial vector followed by the data, len counting the vector; CBC writes len - 16 bytes, the
// MAC 16. out may be in itself or overlap it in any other way. Every operation sets the key
// itself; the key schedules are wiped when the object goes.
// The round tables are built once per process and shared read-only; where the CPU has the AES
// instructions they are used instead.
#include <cstdint>

// 32-bit rotations; n is taken modulo 32.
uint32_t generic_rotr32(uint32_t x, uint32_t n);
uint32_t generic_rotl32(uint32_t x, uint32_t n);

class Aes {
public:
    Aes();
    ~Aes();
    Aes(const Aes&) = delete;
    Aes& operator=(const Aes&) = delete;

    void AesEncryptECB(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                       unsigned char* out);
    void AesDecryptECB(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                       unsigned char* out);
    void AesEncryptCBC(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                       unsigned char* out);
    void AesDecryptCBC(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                       unsigned char* out);
    void AesMAC(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                unsigned char* mac);

    // bits = 8 x key length; with encryptOnly false the decryption schedule is prepared too.
    void SetKey(const unsigned char* key, unsigned long bits, bool encryptOnly);
    // One 16-byte block with the current key (in and out may be the same block). Decrypt prepares
    // the decryption schedule when SetKey left it out; either before any SetKey raises
    // ckeGeneralError.
    void Encrypt(const unsigned char* in, unsigned char* out);
    void Decrypt(const unsigned char* in, unsigned char* out);

    static void XOR(const unsigned char* a, const unsigned char* b, unsigned char* out);
    // The product in GF(2^8) with the AES polynomial, by the log and power tables.
    static unsigned char f_mult(unsigned char a, unsigned char b);

private:
    void PrepareDecrypt();

    uint32_t m_Nkey;     // key length in words: 4, 6 or 8
    uint32_t m_rounds;   // 10, 12 or 14; 0 before the first SetKey
    bool m_decReady;     // m_rkey belongs to the current key
    uint32_t m_fkey[64]; // encryption schedule
    uint32_t m_rkey[64]; // decryption schedule (equivalent inverse cipher)
};
