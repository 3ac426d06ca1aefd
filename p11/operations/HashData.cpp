// Digests by mechanism, over the host's digest classes.
#include "operations/HashData.h"

#include <algorithm>
#include <climits>

#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "crypto/SHA512.h"

namespace {

// Maps PKCS#11 mechanism numbers to digests, digest lengths and the prefixes that RSA signatures
// put before a digest. HashData wraps its input as one span and passes it to HashSpans, which
// builds a local engine for the mechanism, feeds it the spans in order and writes the digest once
// at the end. DigestInfoOf hands out pointers into these constant tables, so callers neither copy
// nor free them. The switches repeat the same set of digests and have to be extended together.
const unsigned char kMD5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                    0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kSHA1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const unsigned char kSHA256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSHA384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kSHA512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Serves the SHA engines, whose Update gets the whole size_t length; MD5 has its own loop in
// HashSpans. Empty spans are skipped, so one may carry a null pointer. Final runs even when no
// byte was fed, which gives the digest of the empty message.
template <class Engine>
void Spans(Engine& engine, const CHashSpan* spans, size_t count, unsigned char* out)
{
    for (size_t i = 0; i < count; ++i)
        if (spans[i].length != 0)
            engine.Update(spans[i].data, spans[i].length);
    engine.Final(out);
}

} // namespace

void HashSpans(unsigned long mechanism, const CHashSpan* spans, size_t count, unsigned char* out)
{
    switch (mechanism) {
    case CKM_MD5: {
        MD5 engine;
        for (size_t i = 0; i < count; ++i) {
            // MD5 takes 32-bit lengths: a longer span goes in steps.
            const unsigned char* p = spans[i].data;
            size_t left = spans[i].length;
            while (left != 0) {
                // A span of 5,000,000,000 bytes goes in as 4,294,967,295 and then 705,032,705;
                // without the cap the cast would drop the high bits of the length.
                const size_t step = std::min<size_t>(left, UINT_MAX);
                engine.Update(p, static_cast<unsigned int>(step));
                p += step;
                left -= step;
            }
        }
        engine.Final(out);
        return;
    }
    case CKM_SHA_1: {
        SHA1 engine;
        Spans(engine, spans, count, out);
        return;
    }
    case CKM_SHA256: {
        SHA256 engine;
        Spans(engine, spans, count, out);
        return;
    }
    case CKM_SHA384: {
        SHA384 engine;
        Spans(engine, spans, count, out);
        return;
    }
    case CKM_SHA512: {
        SHA512 engine;
        Spans(engine, spans, count, out);
        return;
    }
    // No error is raised and out keeps its old content, so a caller has to know beforehand that
    // the mechanism is a digest.
    default:
        return;
    }
}

void HashData(unsigned long mechanism, const unsigned char* data, unsigned long length,
              unsigned char* out)
{
    const CHashSpan span = {data, length};
    HashSpans(mechanism, &span, 1, out);
}

unsigned long DigestLength(unsigned long mechanism)
{
    switch (mechanism) {
    case CKM_MD5:
        return 16;
    case CKM_SHA_1:
        return 20;
    case CKM_SHA256:
        return 32;
    case CKM_SHA384:
        return 48;
    case CKM_SHA512:
        return 64;
    default:
        return 0;
    }
}

// On false, info is left as it was. For CKM_SHA256_RSA_PKCS the 19-byte prefix and the 32-byte
// digest make 51 bytes to sign.
bool DigestInfoOf(unsigned long mechanism, CDigestInfo& info)
{
    switch (mechanism) {
    case CKM_MD5_RSA_PKCS:
        info = {CKM_MD5, kMD5Prefix, sizeof kMD5Prefix, 16};
        return true;
    case CKM_SHA1_RSA_PKCS:
        info = {CKM_SHA_1, kSHA1Prefix, sizeof kSHA1Prefix, 20};
        return true;
    case CKM_SHA256_RSA_PKCS:
        info = {CKM_SHA256, kSHA256Prefix, sizeof kSHA256Prefix, 32};
        return true;
    case CKM_SHA384_RSA_PKCS:
        info = {CKM_SHA384, kSHA384Prefix, sizeof kSHA384Prefix, 48};
        return true;
    case CKM_SHA512_RSA_PKCS:
        info = {CKM_SHA512, kSHA512Prefix, sizeof kSHA512Prefix, 64};
        return true;
    default:
        return false;
    }
}
