#pragma once
// One-shot digests by PKCS#11 digest mechanism, and the DER DigestInfo prefixes of PKCS #1 v1.5
// signatures for the digest-and-RSA mechanisms.
#include <cstddef>

#include "services/zetPkcs11.h"

// The digest of length bytes of data by CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384 or
// CKM_SHA512 (16, 20, 32, 48, 64 bytes to out); any other mechanism writes nothing.
void HashData(unsigned long mechanism, const unsigned char* data, unsigned long length,
              unsigned char* out);

// The digest length of a digest mechanism; 0 for any other.
unsigned long DigestLength(unsigned long mechanism);

// The digest of several spans taken one after the other.
struct CHashSpan {
    const unsigned char* data;
    size_t length;
};
void HashSpans(unsigned long mechanism, const CHashSpan* spans, size_t count, unsigned char* out);

// Of a digest-and-RSA mechanism (CKM_MD5_RSA_PKCS ... CKM_SHA512_RSA_PKCS): its digest mechanism
// and DigestInfo prefix. False for any other mechanism.
struct CDigestInfo {
    unsigned long digestMechanism;
    const unsigned char* prefix;
    size_t prefixLength;
    size_t digestLength;
};
bool DigestInfoOf(unsigned long mechanism, CDigestInfo& info);
