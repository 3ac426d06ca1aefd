// CTokenCredentials: the login secrets' buffers, the ticket key and the SO's challenge answer.
#include "token/TokenCredentials.h"

#include <string.h>

#include <cstring>

#include "crypto/CryptoRSA.h"
#include "crypto/Des.h"
#include "services/OSServices.h"
#include "services/WipedBytes.h"
#include "services/ckExcept.h"

namespace {

constexpr unsigned int kChallengeLength = 8;

} // namespace

// The ticket key is drawn at random for each token. The tickets it would encipher never reach the
// per-reader shared block (the ticket cache is off), so no process needs another's key, and a key
// built into the library would turn anyone who can read that block into a ticket holder.
CTokenCredentials::CTokenCredentials()
{
    unsigned int got = static_cast<unsigned int>(sizeof m_ticketKey);
    OSServices::GenerateRandom(m_ticketKey, &got);
}

CTokenCredentials::~CTokenCredentials()
{
    WipeAll();
    explicit_bzero(m_ticketKey, sizeof m_ticketKey);
}

void CTokenCredentials::Set(ECredential which, const unsigned char* data, unsigned long length)
{
    CredentialBuffer& c = m_buffers[which];
    explicit_bzero(c.data, sizeof c.data);
    c.length = 0;
    if (length > sizeof c.data)
        throw ckePinLenRange();
    if (length != 0 && data == nullptr)
        throw ckeArgumentsBad();
    if (length != 0)
        std::memcpy(c.data, data, length);
    c.length = static_cast<uint32_t>(length);
}

void CTokenCredentials::Clear(ECredential which)
{
    CredentialBuffer& c = m_buffers[which];
    explicit_bzero(c.data, sizeof c.data);
    c.length = 0;
}

void CTokenCredentials::WipeAll()
{
    for (CredentialBuffer& c : m_buffers) {
        explicit_bzero(c.data, sizeof c.data);
        c.length = 0;
    }
}

void CTokenCredentials::Decipher(ECredential which, CryptoServices::CCryptoRSA* hostKey,
                                 const unsigned char* cipher, unsigned int cipherLength)
{
    Clear(which);
    try {
        if (hostKey == nullptr || cipher == nullptr || cipherLength == 0 || cipherLength > 1024)
            throw ckeGeneralError();
        OSServices::WipedBytes work(cipher, cipher + cipherLength);
        unsigned long length = cipherLength;
        hostKey->Decrypt(work.data(), &length);
        if (length != kTicketLength)
            throw ckeGeneralError();
        Set(which, work.data(), kTicketLength);
    } catch (...) {
        Clear(which);
        Clear(CBaseTokenKinds::CRED_BIO_TICKET);
        Clear(CBaseTokenKinds::CRED_PINPAD_TICKET);
        throw ckeGeneralError();
    }
}

void CTokenCredentials::SOChallengeResponse(const unsigned char* key, unsigned long keyLength,
                                            const unsigned char* challenge, unsigned char* response)
{
    if (keyLength != 8 && keyLength != 16 && keyLength != 24)
        throw ckePinLenRange();
    const char* k = reinterpret_cast<const char*>(key);
    const char* in = reinterpret_cast<const char*>(challenge);
    char* out = reinterpret_cast<char*>(response);
    Des des;
    if (keyLength == 8)
        des.DesEncryptECB(k, in, kChallengeLength, out);
    else if (keyLength == 16)
        des.DesEncrypt2ECB(k, k + 8, in, kChallengeLength, out);
    else
        des.DesEncrypt3ECB(k, k + 8, k + 16, in, kChallengeLength, out);
}
