#pragma once
// The MAC or HMAC of a byte string with the key and mechanism of a signing or verification
// operation: HMAC (RFC 2104) with MD5, SHA-1 and SHA-2, the DES and triple-DES CBC-MACs (8 bytes,
// the three-key form ending with the retail-MAC step) and the AES CBC-MAC (8 or 16 bytes). A
// session key is used on the host, a token key by the card.
#include "services/zetPkcs11.h"

class IToken;

// Whether mechanism is one of the five HMAC mechanisms.
bool IsHmacMechanism(unsigned long mechanism);
// The length of the MAC a MAC or HMAC mechanism gives.
unsigned long MacLength(unsigned long mechanism);

// Computes the MAC of inLen bytes of in into mac with the output convention (mac null: the
// length and ckeOK; *macLen too small: the length and ckeBufferTooSmall). The DES and AES MACs
// take the first block of their input as the starting block of the chain.
void DESOrAESSign(IToken& token, CK_OBJECT_HANDLE hKey, unsigned long mechanism,
                  const unsigned char* in, unsigned long inLen, unsigned char* mac,
                  unsigned long* macLen);

// The HMAC of data under key with the digest mechanism of an HMAC mechanism (host computation).
void ComputeHmac(unsigned long hmacMechanism, const unsigned char* key, unsigned long keyLen,
                 const unsigned char* data, unsigned long dataLen, unsigned char* mac);
