#pragma once
// The secrets of a token's logins: the six credential buffers (the PIN or key of the current
// login, the tickets that stand for it, the signature PIN and its ticket) and the ticket key that
// enciphers the tickets kept in the per-reader block. A buffer is wiped whenever it is emptied or
// filled again, and all of them and the key when the token goes.
#include <cstddef>

#include "token/BaseTokenKinds.h"

namespace CryptoServices {
class CCryptoRSA;
}

class CTokenCredentials {
public:
    using ECredential = CBaseTokenKinds::ECredential;
    using CredentialBuffer = CBaseTokenKinds::CredentialBuffer;
    static constexpr size_t kTicketKeyLength = CBaseTokenKinds::kTicketKeyLength;
    // The bytes of a ticket that stands for a login (a deciphered dialog ticket).
    static constexpr unsigned int kTicketLength = 20;

    // Every buffer empty; the ticket key drawn at random (a failure of the draw passes on).
    CTokenCredentials();
    ~CTokenCredentials();
    CTokenCredentials(const CTokenCredentials&) = delete;
    CTokenCredentials& operator=(const CTokenCredentials&) = delete;

    CredentialBuffer& operator[](ECredential which) { return m_buffers[which]; }
    const CredentialBuffer& operator[](ECredential which) const { return m_buffers[which]; }
    CredentialBuffer* begin() { return m_buffers; }
    CredentialBuffer* end() { return m_buffers + CBaseTokenKinds::CRED_COUNT; }

    // Fills a buffer: its old bytes wiped, then length bytes copied (ckePinLenRange above 24
    // bytes, ckeArgumentsBad for missing bytes; the buffer then empty).
    void Set(ECredential which, const unsigned char* data, unsigned long length);
    // Empties a buffer: length 0 and its 24 bytes wiped.
    void Clear(ECredential which);
    // Empties all six.
    void WipeAll();
    // Deciphers a ticket that a dialog enciphered for the host RSA key into a buffer: exactly
    // kTicketLength bytes, else that buffer and the biometric and PIN-pad tickets are emptied and
    // ckeGeneralError (also without a host key).
    void Decipher(ECredential which, CryptoServices::CCryptoRSA* hostKey,
                  const unsigned char* cipher, unsigned int cipherLength);

    // The ticket key's bytes (three 8-byte triple-DES key parts).
    const unsigned char* TicketKey() const { return m_ticketKey; }

    // The SO's answer to a card challenge: the 8 challenge bytes enciphered in ECB mode under
    // the key, single DES for 8 key bytes, two-key triple DES for 16, three-key triple DES for
    // 24; any other key length is ckePinLenRange and nothing is written.
    static void SOChallengeResponse(const unsigned char* key, unsigned long keyLength,
                                    const unsigned char* challenge, unsigned char* response);

private:
    CredentialBuffer m_buffers[CBaseTokenKinds::CRED_COUNT] = {};
    unsigned char m_ticketKey[kTicketKeyLength];
};
