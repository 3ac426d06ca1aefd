#pragma once
// The RSA signature of the signer and of sign-recover: the host hashes the data and builds the
// PKCS #1 v1.5 block of type 1 unless the card pads (a digital-signature key is always padded by
// the card, between the token's signature-PIN calls); the card computes the private-key
// operation. The signature is always exactly as long as the modulus.
#include "services/zetPkcs11.h"

class IToken;

void RSASignWithKey(IToken& token, CK_OBJECT_HANDLE hKey, unsigned long mechanism,
                    const unsigned char* data, unsigned long dataLen, unsigned char* signature,
                    unsigned long* signatureLen, unsigned char* rsaParameter,
                    unsigned int rsaParameterLen);

// Whether mechanism is one of the seven RSA signature mechanisms, and one of the five that
// digest the data first.
bool IsRsaSignMechanism(unsigned long mechanism);
bool IsDigestRsaMechanism(unsigned long mechanism);
