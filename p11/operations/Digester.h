#pragma once
// The message-digest operation of one session (C_DigestInit, C_Digest, C_DigestUpdate,
// C_DigestKey, C_DigestFinal) with MD5, SHA-1, SHA-256, SHA-384 and SHA-512. Every chunk of input
// is held as a chunk made by the token's card API until the result is asked for: data and
// session-key values as their bytes, a token key as a reference to its key object on the card. A
// digest that covers a token key is the card's, all its chunks included; any other is computed
// on the host.
#include <memory>
#include <vector>

#include "operations/CryptoOperator.h"
#include "token/IDigestDataChunk.h"

class CPKCSObject;

class CDigester : public CCryptoOperator {
public:
    explicit CDigester(ISession& session);
    ~CDigester() override;

    using CCryptoOperator::Init;
    void Init(CK_MECHANISM* mechanism);
    // Ends the operation and drops its chunks (their bytes are wiped): the data and key values
    // of a finished digest do not stay in memory.
    void Finish() override;

    virtual void Digest(unsigned char* data, unsigned long dataLen, unsigned char* digest,
                        unsigned long* digestLen);
    virtual void DigestUpdate(unsigned char* part, unsigned long partLen);
    virtual void DigestKey(CPKCSObject* key);
    virtual void DigestFinal(unsigned char* digest, unsigned long* digestLen);

    // The computation over the chunks, with the output convention.
    void MD5Digest(unsigned char* digest, unsigned long* digestLen);
    void SHA1Digest(unsigned char* digest, unsigned long* digestLen);
    void SHA2Digest(unsigned char* digest, unsigned long* digestLen);

    size_t ChunkCount() const { return m_chunks.size(); }

private:
    unsigned long Length() const;
    void Compute(unsigned long mechanism, unsigned char* digest, unsigned long* digestLen);
    void Append(IDigestDataChunk* chunk);
    void DropChunks();

    CK_MECHANISM_TYPE m_mechanism = 0;
    std::vector<std::unique_ptr<IDigestDataChunk>> m_chunks;
    size_t m_total = 0; // bytes held by the chunks
};
