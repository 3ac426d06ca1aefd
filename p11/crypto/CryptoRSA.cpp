#include "crypto/CryptoRSA.h"

#include <cstring>

#include "services/ckExcept.h"

namespace CryptoServices {

void CCryptoRSA::GenKey(unsigned int bits)
{
    m_size = bits;
}

void CCryptoRSA::GetModulus(unsigned char* buf, unsigned int* len)
{
    unsigned int n = m_size / 8;
    if (*len >= n) {
        *len = n;
        if (buf)
            std::memset(buf, 0, n);
        return;
    }
    *len = n;
    throw ckeBufferTooSmall();
}

void CCryptoRSA::GetPubExp(unsigned char* buf, unsigned int* len)
{
    static const unsigned char e[4] = {0x00, 0x01, 0x00, 0x01};
    if (buf && *len < 4) {
        *len = 4;
        throw ckeBufferTooSmall();
    }
    *len = 4;
    if (buf)
        std::memcpy(buf, e, 4);
}

void CCryptoRSA::Decrypt(unsigned char* data, unsigned long* len)
{
    unsigned long n = m_size / 8;
    // Never write past the caller's buffer.
    if (*len < n)
        throw ckeEncryptedDataLenRange();
    *len = n;
    if (data)
        std::memset(data, 0, n);
}

} // namespace CryptoServices
