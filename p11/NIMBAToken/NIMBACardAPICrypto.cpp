// NimbaCardAPI: the on-card RSA, DES and AES operations, random bytes, digest chunks and the
// HPKC object files.
#include <algorithm>
#include <cstring>
#include <ios>

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBACardAPIKinds.h"
#include "NIMBAToken/NimbaDigestDataChunk.h"
#include "objects/PKCSObject.h"
#include "services/Logger.h"
#include "services/WipedBytes.h"

using namespace NimbaKinds;
using OSServices::WipedBytes;

namespace {

// The DigestInfo prefixes of PKCS #1 v1.5 signatures.
const unsigned char kMD5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                    0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kSHA1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// RSASign passes sizeof of the chosen array as the prefix length, so each array must hold exactly
// the bytes to be sent, with no terminator or padding.
const unsigned char kSHA256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSHA384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kSHA512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Logs the length alone, not the data, because the result may be a decrypted secret. Without a
// logger nothing happens. DESOperation and AESOperation both call it, so the same text appears for
// either cipher.
void TraceResultLength(unsigned long length)
{
    if (g_logger)
        *g_logger << *g_loggerpid << "  CTokenNimba::DESOperation *pulRecDataLen = " << std::hex
                  << length << std::endl;
}

} // namespace

// ---- cryptographic operations ----

void NimbaCardAPI::CryptoCommand(bool encrypt, unsigned char p2, unsigned char* in,
                                 unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    // Must come first: the next statement reads *outLen to size the answer buffer.
    if (out == nullptr || outLen == nullptr)
        throw ckeArgumentsBad();
    // The card's answer wraps the value, so it goes into a buffer of its own with four bytes more
    // than the caller's: for *outLen 256 it has 260. It is a WipedBytes because a decryption puts
    // plaintext in it.
    WipedBytes answer(*outLen + 4);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    auto command = encrypt ? NIMBACardEncrypt : NIMBACardDecrypt;
    Keep(command(m_talker, p2, in, static_cast<uint32_t>(inLen), answer.data(), &length, &sw), sw);
    // The card did its work but the answer did not fit. If the needed length turns out to be
    // within *outLen after all, control falls through, and CheckAPDUResults throws a device error
    // for the nonzero m_lastResult.
    if (m_lastResult == kTalkReplyBufferTooShort && (m_lastSW == 0x9000 || m_lastSW == 0x9001)) {
        // The caller's buffer is the limit: the needed length from the answer's first bytes.
        const size_t needed = NimbaAnswers::CryptoAnswerValueLength(answer.data(), answer.size());
        // The needed size goes out before the throw, so the caller can allocate that much and
        // repeat the call.
        if (needed > *outLen) {
            *outLen = needed;
            throw ckeBufferTooSmall();
        }
    }
    // Nothing is parsed until the exchange and the status word have both passed. The length is
    // then clamped to the buffer, so a reported length above its size cannot send the parser past
    // the end.
    CheckAPDUResults(0x90, 0x00);
    const NimbaAnswers::Span value =
        NimbaAnswers::ParseCryptoAnswer(answer.data(), std::min<size_t>(length, answer.size()));
    // An answer that fitted can still hold too much, since the buffer is larger than the caller's.
    // With *outLen 16 it has 20 bytes, so 17 value bytes behind three bytes of wrapping would
    // arrive whole and must be refused here.
    if (value.size > *outLen) {
        *outLen = value.size;
        throw ckeBufferTooSmall();
    }
    // An empty value leaves out untouched and sets *outLen to 0; memcpy must not be given a null
    // pointer, even for zero bytes.
    if (value.size)
        std::memcpy(out, value.data, value.size);
    *outLen = value.size;
}

// The raw RSA operation: the input goes to the card without padding. The unnamed parameters are
// accepted and ignored.
void NimbaCardAPI::RSAEncyrptDecrypt(IFID& key, bool encrypt, unsigned char, unsigned char* in,
                                     unsigned long inLen, unsigned char* out, unsigned long* outLen,
                                     unsigned char*, unsigned int)
{
    // The crypto command carries no key identifier and works on the file selected last, so the
    // selection has to come directly before it. The null flag means that no FCI is asked for.
    SelectEF(key, nullptr);
    CryptoCommand(encrypt, NIMBALib::PSO_ALG_RSA_NOPAD, in, inLen, out, outLen);
}

// Padding 1 selects the PKCS #1 form; every other value is treated as no padding and raises no
// error.
void NimbaCardAPI::RSAEncyrptDecryptWithPadding(IFID& key, bool encrypt, unsigned long padding,
                                                unsigned char* in, unsigned long inLen,
                                                unsigned char* out, unsigned long* outLen)
{
    SelectEF(key, nullptr);
    CryptoCommand(encrypt, padding == 1 ? NIMBALib::PSO_ALG_RSA_PKCS1 : NIMBALib::PSO_ALG_RSA_NOPAD,
                  in, inLen, out, outLen);
}

// Signs with the selected key. The data is passed on as given and is not hashed here; for the hash
// mechanisms the matching prefix goes along as a separate argument.
void NimbaCardAPI::RSASign(IFID& key, unsigned long mechanism, unsigned long, unsigned char* data,
                           unsigned long dataLen, unsigned char* sig, unsigned long* sigLen,
                           unsigned char*, unsigned int)
{
    // Checked before the selection, so a bad call does not change the card's current file. An
    // unknown mechanism is found only after it, and leaves the key selected.
    if (sig == nullptr || sigLen == nullptr)
        throw ckeArgumentsBad();
    SelectEF(key, nullptr);
    const unsigned char* prefix = nullptr;
    size_t prefixLength = 0;
    switch (mechanism) {
    // No prefix is sent: whatever structure the signature block needs must already be in the
    // caller's data.
    case CKM_RSA_PKCS:
        break;
    case CKM_MD5_RSA_PKCS:
        prefix = kMD5Prefix;
        prefixLength = sizeof kMD5Prefix;
        break;
    case CKM_SHA1_RSA_PKCS:
        prefix = kSHA1Prefix;
        prefixLength = sizeof kSHA1Prefix;
        break;
    case CKM_SHA256_RSA_PKCS:
        prefix = kSHA256Prefix;
        prefixLength = sizeof kSHA256Prefix;
        break;
    case CKM_SHA384_RSA_PKCS:
        prefix = kSHA384Prefix;
        prefixLength = sizeof kSHA384Prefix;
        break;
    case CKM_SHA512_RSA_PKCS:
        prefix = kSHA512Prefix;
        prefixLength = sizeof kSHA512Prefix;
        break;
    default:
        throw ckeMechanismInvalid();
    }
    // The talker takes 32-bit lengths while unsigned long may have 64 bits. A plain cast would
    // turn a capacity of 0x100000100 into 0x100; the clamp makes it 0xFFFFFFFF instead.
    uint32_t length = static_cast<uint32_t>(std::min<unsigned long>(*sigLen, 0xFFFFFFFFul));
    uint16_t sw = 0;
    Keep(NIMBACardSign(m_talker, 0x8A, data, static_cast<uint32_t>(dataLen), prefix,
                       static_cast<uint32_t>(prefixLength), sig, &length, &sw),
         sw);
    // *sigLen is written only after this check, so a failed signature leaves the caller's capacity
    // in place.
    CheckAPDUResults(0x90, 0x00);
    *sigLen = std::min<unsigned long>(length, *sigLen);
}

void NimbaCardAPI::RSAEncyrptDecrypt2(IFID&, bool, unsigned char*, unsigned long, unsigned char*,
                                      unsigned long*)
{
    throw ckeFunctionNotSupported();
}

// A MAC of the selected key over the data, answered straight into out.
static int32_t MacCommand(void* talker, unsigned char p2, unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen, uint16_t& sw)
{
    // This function is no member and cannot record the outcome itself. It hands back the result
    // and the status word, and the callers pass both to Keep before they check them.
    if (out == nullptr || outLen == nullptr)
        throw ckeArgumentsBad();
    uint32_t length = static_cast<uint32_t>(std::min<unsigned long>(*outLen, 0xFFFFFFFFul));
    const int32_t result =
        NIMBACardSign(talker, p2, in, static_cast<uint32_t>(inLen), nullptr, 0, out, &length, &sw);
    *outLen = std::min<unsigned long>(length, *outLen);
    return result;
}

// Op 0 encrypts, op 1 decrypts, and every other value computes a MAC. Mode matters for the first
// two alone: 1 is CBC, anything else ECB.
void NimbaCardAPI::DESOperation(IFID& key, unsigned char op, unsigned char mode, unsigned char* in,
                                unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    SelectEF(key, nullptr);
    if (op == 0 || op == 1) {
        CryptoCommand(op == 0,
                      mode == 1 ? NIMBALib::PSO_ALG_DES_CBC_NOPAD : NIMBALib::PSO_ALG_DES_ECB_NOPAD,
                      in, inLen, out, outLen);
        // Reading *outLen is possible here because CryptoCommand has already thrown for a null
        // pointer.
        TraceResultLength(*outLen);
        return;
    }
    uint16_t sw = 0;
    // With a null out or outLen, MacCommand throws before Keep runs, so m_lastResult and m_lastSW
    // still describe the selection above.
    Keep(MacCommand(m_talker, 0x01, in, inLen, out, outLen, sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// Takes the same course as DESOperation, with the AES algorithms and another MAC parameter. The
// meaning of op and mode must stay the same in both.
void NimbaCardAPI::AESOperation(IFID& key, unsigned char op, unsigned char mode, unsigned char* in,
                                unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    SelectEF(key, nullptr);
    if (op == 0 || op == 1) {
        CryptoCommand(op == 0,
                      mode == 1 ? NIMBALib::PSO_ALG_AES_BLOCK_128_CBC_NOPAD
                                : NIMBALib::PSO_ALG_AES_BLOCK_128_ECB_NOPAD,
                      in, inLen, out, outLen);
        TraceResultLength(*outLen);
        return;
    }
    uint16_t sw = 0;
    Keep(MacCommand(m_talker, 0x12, in, inLen, out, outLen, sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// Has the card run an internal authentication with the selected key over one or two pieces of
// input, and returns the answer in out.
void NimbaCardAPI::DESWithDiversifiedKey(IFID& key, unsigned char* d1, unsigned long d1Len,
                                         unsigned char* d2, unsigned long d2Len, unsigned char* out,
                                         unsigned long* outLen)
{
    if (out == nullptr || outLen == nullptr)
        throw ckeArgumentsBad();
    SelectEF(key, nullptr);
    uint32_t length = static_cast<uint32_t>(std::min<unsigned long>(*outLen, 0xFFFFFFFFul));
    uint16_t sw = 0;
    // An empty second piece is passed as a null pointer, whatever d2 holds, so a caller may leave
    // d2 unset when d2Len is 0.
    Keep(NIMBACardInternalAuth(m_talker, 0, d1, static_cast<uint32_t>(d1Len), d2Len ? d2 : nullptr,
                               static_cast<uint32_t>(d2Len), out, &length, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
    *outLen = std::min<unsigned long>(length, *outLen);
}

void NimbaCardAPI::GetRandom(unsigned long n, unsigned char* out)
{
    // A request for nothing succeeds without a card command, even when out is null; hence this
    // test stands before the pointer check.
    if (n == 0)
        return;
    if (out == nullptr || n > 0xFFFF)
        throw ckeArgumentsBad();
    uint32_t length = static_cast<uint32_t>(n);
    uint16_t sw = 0;
    Keep(NIMBACardGetChallenge(m_talker, out, &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    // All or nothing: a short answer is an error, since the caller has no length to tell it how
    // many bytes were filled. Some bytes of out may have been written by then.
    if (length != n)
        throw ckeDeviceError();
}

void NimbaCardAPI::Hash(unsigned long, unsigned char*, unsigned long, unsigned char*,
                        unsigned long*)
{
    throw ckeFunctionNotSupported();
}

// There is no digest on the card, so the chunks made by GetDataChunk and GetKeyChunk are not
// consumed here.
void NimbaCardAPI::Digest(unsigned long, std::vector<IDigestDataChunk*>&, unsigned char*,
                          unsigned long*)
{
    throw ckeFunctionNotSupported();
}

// The chunk comes from new and no pointer to it is kept here, so it belongs to the caller. Null or
// empty data gives an empty chunk, not an error.
IDigestDataChunk* NimbaCardAPI::GetDataChunk(unsigned char* data, unsigned int len)
{
    NimbaDigestDataChunk* chunk = new NimbaDigestDataChunk(IDigestDataChunk::KIND_DATA);
    if (data != nullptr && len != 0)
        chunk->assign(data, data + len);
    return chunk;
}

IDigestDataChunk* NimbaCardAPI::GetKeyChunk(IPKCSObject* obj)
{
    if (obj == nullptr)
        throw ckeArgumentsBad();
    // Worked out before the chunk is allocated, so an exception from the identity lookup leaves
    // nothing behind to free.
    const unsigned short number = IdentityOf(obj->TokenId()).GetId();
    NimbaDigestDataChunk* chunk = new NimbaDigestDataChunk(IDigestDataChunk::KIND_KEY_REFERENCE);
    chunk->SetKeyScope(obj->IsPublic() ? IDigestDataChunk::KEY_SCOPE_PUBLIC
                                       : IDigestDataChunk::KEY_SCOPE_PRIVATE);
    // The key is named by its number, high byte first: number 0x1234 gives 36 02 12 34.
    const unsigned char bytes[4] = {0x36, 0x02, static_cast<unsigned char>(number >> 8),
                                    static_cast<unsigned char>(number)};
    chunk->assign(bytes, bytes + 4);
    return chunk;
}

// ---- HPKC object files ----

namespace {

// Writes the high byte first and drops anything above 16 bits: 0x12345 would become 23 45. Callers
// have to check the range beforehand.
void Put16(OSServices::WipedBytes& out, size_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

// Writes the five header bytes only; the caller must append the content itself. Record(out,
// 0x8013, 0x10, 20) gives 80 13 10 00 14.
void Record(OSServices::WipedBytes& out, unsigned short type, unsigned char flag, size_t length)
{
    Put16(out, type);
    out.push_back(flag);
    Put16(out, length);
}

// One value part: its tag, a length 81 n or 82 hi lo, the bytes.
void ValuePart(OSServices::WipedBytes& out, unsigned char tag, const unsigned char* v, size_t n)
{
    out.push_back(tag);
    // The one-byte form covers everything up to 255: 5 bytes give 81 05, 200 give 81 C8, and 300
    // need 82 01 2C. An empty part is still written, as its tag and 81 00.
    if (n < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        Put16(out, n);
    }
    if (n)
        out.insert(out.end(), v, v + n);
}

} // namespace

// Builds the whole file image in memory without touching the card: a seven-byte header, a fixed
// sequence of records, and the counter. Of the file's identifier only the id is used, not the
// name.
void NimbaCardAPI::GetHPKCContents(IFID& file, unsigned int counter, unsigned char* objectId,
                                   unsigned int objectIdLen, unsigned char* label,
                                   unsigned int labelLen, unsigned char* value1,
                                   unsigned int value1Len, unsigned char* value2,
                                   unsigned int value2Len, OSServices::WipedBytes& out)
{
    const FidAndNameInNIMBAPathFID* id = As<FidAndNameInNIMBAPathFID>(file);
    if (id == nullptr)
        throw ckeFunctionFailed();
    // Every length of the file is 16 bits.
    if (value1Len > 0xFFFF || value2Len > 0xFFFF || objectIdLen > 0xFFFF ||
        (value1Len && value1 == nullptr) || (value2Len && value2 == nullptr) ||
        (objectIdLen && objectId == nullptr) || (labelLen && label == nullptr))
        throw ckeArgumentsBad();
    const unsigned short fid = id->FileId().Id();
    // The length is patched in at fixed offsets 4 and 5 below, so the buffer must start empty. For
    // id 0xD07E the header becomes 00 D0 D0 7E, two length bytes, 0A.
    out.clear();
    out.push_back(0x00);
    out.push_back(static_cast<unsigned char>(fid >> 8));
    Put16(out, fid);
    Put16(out, 0); // content length, set below
    out.push_back(0x0A);
    Record(out, 0x8013, 0x10, 20);
    out.insert(out.end(), 20, 0x00);
    Record(out, 0x0000, 0x00, 4);
    out.insert(out.end(), 4, 0x00);
    Record(out, 0x0001, 0x00, 1);
    out.push_back(0x01);
    Record(out, 0x0002, 0x00, 1);
    out.push_back(0x00);
    // A longer label is cut to 64 bytes without an error. The record gives the real length, but
    // the field is filled to 64: a 10-byte label has length 10 and is followed by 54 bytes FF that
    // the length does not count.
    const unsigned int labelLength = std::min(labelLen, 64u);
    Record(out, 0x0003, 0x10, labelLength);
    if (labelLength)
        out.insert(out.end(), label, label + labelLength);
    out.insert(out.end(), 64 - labelLength, 0xFF);
    // An empty record that still reserves its 32 bytes, filled with FF and not counted in its
    // length.
    Record(out, 0x0010, 0x10, 0);
    out.insert(out.end(), 32, 0xFF);
    // Assembled apart because the record header needs the total size first. It holds the object's
    // values, hence the wiped buffer.
    OSServices::WipedBytes value;
    ValuePart(value, 0x10, value1, value1Len);
    ValuePart(value, 0x11, value2, value2Len);
    // Each value passed its own 16-bit check, but together they may not: two of 40000 bytes make
    // 80008 with their tags and lengths.
    if (value.size() > 0xFFFF)
        throw ckeDataLenRange();
    Record(out, 0x0011, 0x10, value.size());
    out.insert(out.end(), value.begin(), value.end());
    Record(out, 0x0012, 0x10, objectIdLen);
    if (objectIdLen)
        out.insert(out.end(), objectId, objectId + objectIdLen);
    // The object id is kept whole and padded to at least 8 bytes: 3 bytes get five FF, 12 bytes
    // get none.
    if (objectIdLen < 8)
        out.insert(out.end(), 8 - objectIdLen, 0xFF);
    Record(out, 0x0170, 0x00, 1);
    out.push_back(0x01);
    Record(out, 0x8010, 0x00, 1);
    out.push_back(0x00);
    // Counts the four counter bytes still to come, so the finished image fits 16 bits and
    // WriteHPKC can narrow its size without loss.
    if (out.size() + 4 > 0xFFFF)
        throw ckeDataLenRange();
    // The content length includes the header but not the counter. With label, values and object id
    // all empty it is 195, stored as 00 C3, and the file has 199 bytes.
    out[4] = static_cast<unsigned char>(out.size() >> 8);
    out[5] = static_cast<unsigned char>(out.size());
    // The counter goes low byte first, unlike the other numbers in the file: 0x01020304 is stored
    // as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(counter >> (8 * i)));
}

// The common path of CreateHPKC and UpdateHPKCAtomically: select the directory, build the image,
// create the file if needed, write it. The access condition is used for creation only.
void NimbaCardAPI::WriteHPKC(IFID& file, unsigned int counter, unsigned char* objectId,
                             unsigned int objectIdLen, unsigned char* label, unsigned int labelLen,
                             unsigned char* value1, unsigned int value1Len, unsigned char* value2,
                             unsigned int value2Len, IEFAccessCondition& ac, bool exists,
                             bool atomically)
{
    const FidAndNameInNIMBAPathFID* id = As<FidAndNameInNIMBAPathFID>(file);
    if (id == nullptr)
        throw ckeFunctionFailed();
    PathOfShortFID path = id->Path();
    // A directory that is missing or deactivated ends the call here, before any values are copied
    // into the image.
    SelectDF(path);
    // The object's values: wiped when the buffer goes, also when the card write fails.
    OSServices::WipedBytes content;
    GetHPKCContents(file, counter, objectId, objectIdLen, label, labelLen, value1, value1Len,
                    value2, value2Len, content);
    const unsigned short size = static_cast<unsigned short>(content.size());
    // Whether the file exists is the caller's word and is not looked up. A new file gets exactly
    // the size of the image.
    if (!exists)
        CreateBinary(file, size, ac);
    // The write addresses the file by its id, even when it was created with a name.
    FidInNIMBAPathFID target(path, id->FileId().Id());
    if (atomically)
        UpdateBinaryAtomically(target, 0, size, content.data());
    else
        UpdateBinary(target, 0, size, content.data(), false);
}

void NimbaCardAPI::CreateHPKC(IFID& file, unsigned int counter, unsigned char* objectId,
                              unsigned int objectIdLen, unsigned char* label, unsigned int labelLen,
                              unsigned char* value1, unsigned int value1Len, unsigned char* value2,
                              unsigned int value2Len, IEFAccessCondition& ac, bool exists)
{
    WriteHPKC(file, counter, objectId, objectIdLen, label, labelLen, value1, value1Len, value2,
              value2Len, ac, exists, false);
}

// Despite its name this also creates the file first when exists is false; only the write that
// follows is the atomic one.
void NimbaCardAPI::UpdateHPKCAtomically(IFID& file, unsigned int counter, unsigned char* objectId,
                                        unsigned int objectIdLen, unsigned char* label,
                                        unsigned int labelLen, unsigned char* value1,
                                        unsigned int value1Len, unsigned char* value2,
                                        unsigned int value2Len, IEFAccessCondition& ac, bool exists)
{
    WriteHPKC(file, counter, objectId, objectIdLen, label, labelLen, value1, value1Len, value2,
              value2Len, ac, exists, true);
}
