// CDigester: chunks of input, and the digest over them on the host or on the card.
#include "operations/Digester.h"

#include <climits>

#include "operations/HashData.h"
#include "operations/OperatorKey.h"
#include "token/BaseObjectId.h"
#include "token/IBaseCardAPI.h"
#include "token/IToken.h"

using namespace Operators;

// Collects input as chunks and hashes them in one go when the result is asked for. Digest,
// DigestUpdate and DigestKey add chunks through Append, which also keeps m_total; Compute then
// picks the algorithm, and DigestChunks decides between host and card by looking for a key
// reference. Nothing is hashed in between, so memory grows with the input and an update reports no
// hashing error. The output room is checked before hashing, which lets a length answer leave the
// chunks in place for the repeated call.
CDigester::CDigester(ISession& session) : CCryptoOperator(session) {}

CDigester::~CDigester() = default;

// Chunks and total must change together, or the size limit of the next operation would start from
// a stale count.
void CDigester::DropChunks()
{
    m_chunks.clear();
    m_total = 0;
}

void CDigester::Init(CK_MECHANISM* mechanism)
{
    InitFrame([&] {
        CCryptoOperator::Init();
        // Runs after the base Init, so a refused second Init cannot throw away the chunks of the
        // running digest.
        DropChunks();
        if (mechanism == nullptr)
            throw ckeMechanismParamInvalid();
        m_mechanism = mechanism->mechanism;
    });
}

// FinishQuietly reaches this override through the virtual call, so a failed step drops its chunks
// too. With no active operation the base throws first and nothing is dropped.
void CDigester::Finish()
{
    CCryptoOperator::Finish();
    DropChunks();
}

unsigned long CDigester::Length() const
{
    const unsigned long length = DigestLength(m_mechanism);
    // A mechanism without a table length counts as 16 bytes, the size of MD5, which is also the
    // default case of Compute.
    return length != 0 ? length : 16;
}

void CDigester::Append(IDigestDataChunk* chunk)
{
    // Ownership is taken before anything can throw, so the chunk is freed even if the vector fails
    // to grow.
    std::unique_ptr<IDigestDataChunk> owned(chunk);
    if (!owned)
        throw ckeGeneralError();
    m_chunks.push_back(std::move(owned));
    m_total += m_chunks.back()->size();
}

void CDigester::DigestUpdate(unsigned char* part, unsigned long partLen)
{
    StepFrame([&] {
        Update();
        // The digests take the whole input as one 32-bit count.
        if (partLen > INT_MAX - m_total)
            throw ckeDataLenRange();
        Append(CardAPIOf(Token()).GetDataChunk(part, static_cast<unsigned int>(partLen)));
    });
}

void CDigester::DigestKey(CPKCSObject* key)
{
    StepFrame([&] {
        Update();
        if (key == nullptr)
            throw ckeKeyHandleInvalid();
        // A token key's value is never read here: the card API makes a reference chunk from the
        // object. A session key goes in by its CKA_VALUE bytes, like ordinary data.
        IBaseCardAPI& api = CardAPIOf(Token());
        if (key->IsToken()) {
            if (dynamic_cast<const BaseObjectId*>(key->TokenId()) == nullptr)
                throw ckeKeyHandleInvalid();
            Append(api.GetKeyChunk(key));
            return;
        }
        const CAttribute* value = ValueOf(*key, CKA_VALUE);
        if (value == nullptr)
            throw ckeKeyTypeInconsistent();
        if (value->ulValueLen > INT_MAX - m_total)
            throw ckeDataLenRange();
        Append(api.GetDataChunk(static_cast<unsigned char*>(value->pValue),
                                static_cast<unsigned int>(value->ulValueLen)));
    });
}

void CDigester::Digest(unsigned char* data, unsigned long dataLen, unsigned char* digest,
                       unsigned long* digestLen)
{
    StepFrame([&] {
        RequireSinglePart();
        // The length answers come before anything is collected, so the call can be repeated.
        CheckOutputRoom(Length(), digest, digestLen);
        if (dataLen > INT_MAX - m_total)
            throw ckeDataLenRange();
        Append(CardAPIOf(Token()).GetDataChunk(data, static_cast<unsigned int>(dataLen)));
        Compute(m_mechanism, digest, digestLen);
    });
}

void CDigester::DigestFinal(unsigned char* digest, unsigned long* digestLen)
{
    StepFrame([&] {
        RequireMultiPart();
        // A length answer leaves Compute as an exception, so Finish is skipped and the chunks
        // survive for the next call. Only a written digest gets as far as Finish.
        Compute(m_mechanism, digest, digestLen);
        Finish();
    });
}

void CDigester::Compute(unsigned long mechanism, unsigned char* digest, unsigned long* digestLen)
{
    switch (mechanism) {
    case CKM_SHA_1:
        SHA1Digest(digest, digestLen);
        return;
    case CKM_SHA256:
    case CKM_SHA384:
    case CKM_SHA512:
        SHA2Digest(digest, digestLen);
        return;
    default:
        MD5Digest(digest, digestLen);
        return;
    }
}

namespace {

// The digest of all chunks: on the host when every chunk holds bytes, else by the card inside a
// token transaction (which the card API may refuse).
void DigestChunks(IToken& token, unsigned long mechanism, bool sha2,
                  std::vector<std::unique_ptr<IDigestDataChunk>>& chunks, unsigned char* digest,
                  unsigned long length)
{
    // One key reference sends the whole sequence to the card, because a hash state cannot be split
    // between host and card. Data, token key, data is therefore hashed there in full.
    bool onCard = false;
    for (const auto& chunk : chunks)
        onCard = onCard || chunk->Kind() == IDigestDataChunk::KIND_KEY_REFERENCE;
    if (!onCard) {
        // The spans point into the chunks without copying, so the chunks must outlive the call;
        // their order is the order of the input.
        std::vector<CHashSpan> spans;
        spans.reserve(chunks.size());
        for (const auto& chunk : chunks)
            spans.push_back({chunk->data(), chunk->size()});
        HashSpans(mechanism, spans.data(), spans.size(), digest);
        return;
    }
    // For SHA-2 the token must report the mechanism as done in hardware. The check comes before
    // the transaction, so a refusal leaves nothing to undo.
    if (sha2) {
        CK_MECHANISM_INFO info = {};
        token.GetMechanismInfo(mechanism, &info);
        if ((info.flags & CKF_HW) == 0)
            throw ckeFunctionNotSupported();
    }
    // Borrowed pointers only; m_chunks remains the owner.
    std::vector<IDigestDataChunk*> all;
    all.reserve(chunks.size());
    for (const auto& chunk : chunks)
        all.push_back(chunk.get());
    token.BeginTransaction(nullptr, true, true);
    try {
        unsigned long written = length;
        CardAPIOf(token).Digest(mechanism, all, digest, &written);
    } catch (...) {
        // A second failure while closing the transaction is swallowed, so the caller sees the
        // error of the digest itself.
        try {
            token.EndTransaction(nullptr, true);
        } catch (...) {
        }
        throw;
    }
    // On the success path a failure to close the transaction does reach the caller, and the digest
    // call fails with it.
    token.EndTransaction(nullptr, true);
}

} // namespace

void CDigester::MD5Digest(unsigned char* digest, unsigned long* digestLen)
{
    CheckOutputRoom(16, digest, digestLen);
    DigestChunks(Token(), CKM_MD5, false, m_chunks, digest, 16);
    *digestLen = 16;
}

void CDigester::SHA1Digest(unsigned char* digest, unsigned long* digestLen)
{
    CheckOutputRoom(20, digest, digestLen);
    DigestChunks(Token(), CKM_SHA_1, false, m_chunks, digest, 20);
    *digestLen = 20;
}

void CDigester::SHA2Digest(unsigned char* digest, unsigned long* digestLen)
{
    // Length gives 32, 48 or 64 for SHA-256, SHA-384 and SHA-512, so one method serves all three.
    const unsigned long length = Length();
    CheckOutputRoom(length, digest, digestLen);
    DigestChunks(Token(), m_mechanism, true, m_chunks, digest, length);
    *digestLen = length;
}
