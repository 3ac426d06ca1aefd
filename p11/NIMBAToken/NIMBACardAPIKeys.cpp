// NimbaCardAPI: secure messaging, RSA, DES and AES key objects, public keys, the key objects of
// token objects, the on-card operations, digest chunks and the HPKC object files.
#include <algorithm>
#include <cstring>
#include <ios>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBACardAPIKinds.h"
#include "NIMBAToken/NimbaDigestDataChunk.h"
#include "crypto/Des.h"
#include "crypto/Wipe.h"
#include "crypto/vlong.h"
#include "objects/PKCSObject.h"
#include "services/Logger.h"
#include "services/OSServices.h"
#include "services/WipedBytes.h"
#include "token/BaseObjectId.h"

using namespace NimbaKinds;
using OSServices::WipedBytes;

namespace {

// Creation parameters the card API always passes: the second proprietary byte and the two
// 4-bit values.
const unsigned char kSecond = 0x00, kHigh4 = 10, kLow4 = 3;

const unsigned char* KeyAC(IIEFAccessCondition* ac)
{
    NimbaIEFAccessCondition* nimba = dynamic_cast<NimbaIEFAccessCondition*>(ac);
    if (nimba == nullptr)
        throw ckeFunctionFailed();
    return nimba->getAC();
}

// A key object to create: its DF, number and the name that goes with it on the card.
struct KeyTarget {
    PathOfShortFID path;
    unsigned char number = 0;
    const uint8_t* name = nullptr;
    uint32_t nameLength = 0;
};

// A KOInNIMBAPathFID (no name), or a FidAndNameInNIMBAPathFID (its name when `withName`).
KeyTarget TargetOf(const IFID& id, bool withName)
{
    KeyTarget t;
    if (const KOInNIMBAPathFID* ko = As<KOInNIMBAPathFID>(id)) {
        t.path = ko->Path();
        t.number = ko->KeyObject().KeyObject();
        return t;
    }
    if (const FidAndNameInNIMBAPathFID* both = As<FidAndNameInNIMBAPathFID>(id)) {
        t.path = both->Path();
        t.number = static_cast<unsigned char>(both->FileId().Id());
        if (withName && both->Name().HasName()) {
            t.name = reinterpret_cast<const uint8_t*>(both->Name().Name());
            t.nameLength = static_cast<uint32_t>(both->Name().Length());
        }
        return t;
    }
    throw ckeFunctionFailed();
}

const KOInNIMBAPathFID& KeyObjectId(const IFID& id)
{
    const KOInNIMBAPathFID* ko = As<KOInNIMBAPathFID>(id);
    if (ko == nullptr)
        throw ckeFunctionFailed();
    return *ko;
}

// The DigestInfo prefixes of PKCS #1 v1.5 signatures.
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

// The key object of a token object: the signature DF for digital-signature keys, else the
// public or private object DF with the number derived from the object number.
KOInNIMBAPathFID KeyObjectOf(unsigned short number, bool isDS, bool isPublic)
{
    if (isDS)
        return KOInNIMBAPathFID(SSCDFID(), static_cast<unsigned char>(number));
    const unsigned char n = static_cast<unsigned char>((number & 0x1F) + 1);
    unsigned char key = 0;
    switch (number & 0x7F00) {
    case 0x0100:
        key = n | 0x80;
        break;
    case 0x0300:
        key = n | 0xC0;
        break;
    case 0x0200: {
        static const unsigned char kHigh[4] = {0x40, 0x60, 0x00, 0x20};
        key = n | kHigh[(number >> 5) & 3];
        break;
    }
    default:
        throw ckeFunctionFailed();
    }
    if (isPublic)
        return KOInNIMBAPathFID(PublicFID(), key);
    return KOInNIMBAPathFID(PrivateFID(), key);
}

const BaseObjectId& IdentityOf(const IObjectId* id)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(id);
    if (base == nullptr)
        throw ckeFunctionFailed();
    return *base;
}

void TraceResultLength(unsigned long length)
{
    if (g_logger)
        *g_logger << *g_loggerpid << "  CTokenNimba::DESOperation *pulRecDataLen = " << std::hex
                  << length << std::endl;
}

} // namespace

// ---- secure messaging ----

void NimbaCardAPI::StartSecureMessaging()
{
    std::vector<unsigned char> answer(2048);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    Keep(NIMBACardGetPublicKey(m_talker, 1, 0, answer.data(), &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    const NimbaAnswers::DhElements dh =
        NimbaAnswers::ParseDhElements(answer.data(), std::min<size_t>(length, answer.size()));
    // The generator has room for 128 bytes; the prime sets the size of both values.
    if (dh.g.size > 128 || dh.p.size > 512)
        throw ckeDeviceError();
    unsigned char g[128] = {};
    std::memcpy(g + 128 - dh.g.size, dh.g.data, dh.g.size);
    WipedBytes x(20);
    unsigned int xLength = static_cast<unsigned int>(x.size());
    OSServices::GenerateRandom(x.data(), &xLength, false);
    const vlong p(dh.p.data, static_cast<unsigned>(dh.p.size));
    const vlong exponent(x.data(), static_cast<unsigned>(x.size()));
    const size_t size = dh.p.size;
    std::vector<unsigned char> hostValue(size);
    WipedBytes secret(size);
    {
        const vlong hostPublic = modexp(vlong(g, sizeof g), exponent, p);
        const vlong shared =
            modexp(vlong(dh.y.data, static_cast<unsigned>(dh.y.size)), exponent, p);
        hostPublic.to_hex(hostValue.data(), static_cast<unsigned>(size));
        shared.to_hex(secret.data(), static_cast<unsigned>(size));
    }
    Keep(NIMBACardOpenSecureMessaging(m_talker, hostValue.data(), static_cast<uint32_t>(size),
                                      secret.data(), static_cast<uint32_t>(size), &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::EndSecureMessaging()
{
    uint16_t sw = 0;
    Keep(NIMBACardCloseSecureMessaging(m_talker, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::GenerateSMKey()
{
    uint16_t sw = 0;
    Keep(NIMBACardGenerateRSASMKeyPair(m_talker, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// ---- key objects ----

void NimbaCardAPI::CreateKEK(IFID&, unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::CreatePublicRSAKey(IFID& key, unsigned char* modulus, unsigned long modulusLen,
                                      unsigned char* exponent, unsigned long exponentLen,
                                      IIEFAccessCondition* ac)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(key);
    const unsigned char* sec = KeyAC(ac);
    PathOfShortFID path = ko.Path();
    SelectDF(path);
    uint16_t sw = 0;
    Keep(NIMBACardCreatePublicRSAKey(m_talker, ko.KeyObject().KeyObject(),
                                     static_cast<uint16_t>(modulusLen), 0x08, kSecond, nullptr, 0,
                                     kHigh4, kLow4, exponent, static_cast<uint32_t>(exponentLen),
                                     modulus, static_cast<uint32_t>(modulusLen), sec, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreatePrivateRSAKey(IFID& key, unsigned char* modulus, unsigned long modulusLen,
                                       unsigned char* second, unsigned long secondLen,
                                       unsigned char* third, unsigned long thirdLen, unsigned char*,
                                       unsigned long, IIEFAccessCondition* ac)
{
    KeyTarget t = TargetOf(key, true);
    const unsigned char* sec = KeyAC(ac);
    SelectDF(t.path);
    uint16_t sw = 0;
    const uint16_t size = static_cast<uint16_t>(modulusLen);
    if (third != nullptr && thirdLen != 0)
        Keep(NIMBACardCreatePrivateRSAKey(m_talker, t.number, size, 0x0C, kSecond, t.name,
                                          t.nameLength, kHigh4, kLow4, second,
                                          static_cast<uint32_t>(secondLen), third,
                                          static_cast<uint32_t>(thirdLen), sec, &sw),
             sw);
    else
        Keep(NIMBACardCreatePrivateRSAKey2(m_talker, t.number, size, 0x0C, kSecond, t.name,
                                           t.nameLength, kHigh4, kLow4, second,
                                           static_cast<uint32_t>(secondLen), modulus,
                                           static_cast<uint32_t>(modulusLen), sec, &sw),
             sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreatePrivateRSAKey2(IFID& key, unsigned char* modulus, unsigned long modulusLen,
                                        unsigned char* second, unsigned long secondLen,
                                        unsigned char* third, unsigned long thirdLen,
                                        unsigned char*, unsigned long, IIEFAccessCondition* ac,
                                        bool replace)
{
    KeyTarget t = TargetOf(key, false);
    SelectDF(t.path);
    uint16_t sw = 0;
    if (replace) {
        ShortFID id(t.number);
        SelectEF(id, nullptr);
        Keep(NIMBACardChangePrivateRSAKey3(m_talker, 0, second, static_cast<uint32_t>(secondLen),
                                           third, static_cast<uint32_t>(thirdLen), modulus,
                                           static_cast<uint32_t>(modulusLen), &sw),
             sw);
    } else {
        const unsigned char* sec = KeyAC(ac);
        Keep(NIMBACardCreatePrivateRSAKey3(m_talker, t.number, static_cast<uint16_t>(modulusLen),
                                           0x0C, kSecond, nullptr, 0, kHigh4, kLow4, second,
                                           static_cast<uint32_t>(secondLen), third,
                                           static_cast<uint32_t>(thirdLen), modulus,
                                           static_cast<uint32_t>(modulusLen), sec, &sw),
             sw);
    }
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreatePrivateCRTRSAKey(IFID& key, unsigned char* exponent,
                                          unsigned long exponentLen, unsigned char* modulus,
                                          unsigned long modulusLen, unsigned char* primes,
                                          unsigned long primesLen, unsigned char* partialPrimes,
                                          unsigned long partialPrimesLen, unsigned char*,
                                          unsigned long, IIEFAccessCondition* ac, bool replace)
{
    KeyTarget t = TargetOf(key, true);
    SelectDF(t.path);
    uint16_t sw = 0;
    if (replace) {
        ShortFID id(t.number);
        SelectEF(id, nullptr);
        Keep(NIMBACardChangePrivateCRTRSAKey(
                 m_talker, 0, exponent, static_cast<uint32_t>(exponentLen), modulus,
                 static_cast<uint32_t>(modulusLen), primes, static_cast<uint32_t>(primesLen),
                 partialPrimes, static_cast<uint32_t>(partialPrimesLen), &sw),
             sw);
    } else {
        const unsigned char* sec = KeyAC(ac);
        Keep(NIMBACardCreatePrivateCRTRSAKey(
                 m_talker, t.number, static_cast<uint16_t>(modulusLen), 0x0C, kSecond, t.name,
                 t.nameLength, kHigh4, kLow4, exponent, static_cast<uint32_t>(exponentLen), modulus,
                 static_cast<uint32_t>(modulusLen), primes, static_cast<uint32_t>(primesLen),
                 partialPrimes, static_cast<uint32_t>(partialPrimesLen), sec, &sw),
             sw);
    }
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreatePrivateRSADSKey(IFID& key, unsigned long size, IIEFAccessCondition* ac)
{
    KeyTarget t = TargetOf(key, true);
    const unsigned char* sec = KeyAC(ac);
    SelectDF(t.path);
    uint16_t sw = 0;
    Keep(NIMBACardCreatePrivateCRTRSAKey(m_talker, t.number, static_cast<uint16_t>(size), 0x04,
                                         kSecond, t.name, t.nameLength, kHigh4, kLow4, nullptr, 0,
                                         nullptr, 0, nullptr, 0, nullptr, 0, sec, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::GenerateRSAKeyPair(IFID& pub, IFID& priv, unsigned long modulusLen,
                                      unsigned char* exponent, unsigned long exponentLen,
                                      unsigned char*, unsigned long, IIEFAccessCondition* privAC,
                                      IIEFAccessCondition* pubAC)
{
    // The card makes keys of 1024 to 2048 bits; the length is in bytes.
    if (modulusLen < 128 || modulusLen > 256 || modulusLen % 16 != 0)
        throw ckeKeySizeRange();
    KeyTarget t = TargetOf(priv, true);
    SelectDF(t.path);
    uint16_t sw = 0;
    if (!(t.path == SSCDFID())) {
        // An empty private key object that the generation fills; in the signature DF it was
        // made beforehand.
        const unsigned char* sec = KeyAC(privAC);
        Keep(NIMBACardCreatePrivateCRTRSAKey(m_talker, t.number, static_cast<uint16_t>(modulusLen),
                                             0x0C, kSecond, t.name, t.nameLength, kHigh4, kLow4,
                                             nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, sec,
                                             &sw),
             sw);
        CheckAPDUResults(0x90, 0x00);
    }
    ShortFID id(t.number);
    SelectEF(id, nullptr);
    Keep(NIMBACardGenerateKeyPair(m_talker, modulusLen == 128 ? 6 : 7, 0, exponent,
                                  static_cast<uint32_t>(exponentLen), &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
    if (const KOInNIMBAPathFID* ko = As<KOInNIMBAPathFID>(pub)) {
        if (ko->KeyObject().KeyObject() == 0)
            return;
    } else if (const FidAndNameInNIMBAPathFID* both = As<FidAndNameInNIMBAPathFID>(priv)) {
        if (both->FileId().Id() == 0)
            return;
    }
    unsigned char modulus[512];
    unsigned long length = sizeof modulus;
    GetRSAModulus(priv, modulus, &length);
    if (length == 0)
        throw ckeFunctionFailed();
    CreatePublicRSAKey(pub, modulus, length, exponent, exponentLen, pubAC);
}

namespace {

NimbaIEFAccessCondition SymmetricKeyAC(const KOInNIMBAPathFID& ko, unsigned char userKeyType)
{
    // Keys among the private objects need the user; the others are free to use.
    const bool isPrivate = ko.Path() == PrivateFID();
    return NimbaIEFAccessCondition(isPrivate ? 1 : 0, userKeyType, 0, 0);
}

} // namespace

void NimbaCardAPI::CreateDESKey(IFID& key, unsigned char* value, unsigned long len, bool)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(key);
    NimbaIEFAccessCondition ac = SymmetricKeyAC(ko, m_userKeyType);
    const unsigned char* sec = ac.getAC();
    PathOfShortFID path = ko.Path();
    SelectDF(path);
    uint16_t sw = 0;
    Keep(NIMBACardCreateDESKey(m_talker, ko.KeyObject().KeyObject(), 0x08, nullptr, 0, kHigh4,
                               kLow4, value, static_cast<uint32_t>(len), sec, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreateDivDESKey(IFID& key, unsigned char* value, unsigned long len, bool)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(key);
    NimbaIEFAccessCondition ac = SymmetricKeyAC(ko, m_userKeyType);
    const unsigned char* sec = ac.getAC();
    PathOfShortFID path = ko.Path();
    SelectDF(path);
    uint16_t sw = 0;
    Keep(NIMBACardCreateDESKey(m_talker, ko.KeyObject().KeyObject(), 0x02, nullptr, 0, kHigh4,
                               kLow4, value, static_cast<uint32_t>(len), sec, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreateAESKey(IFID& key, unsigned char* value, unsigned long len, bool)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(key);
    NimbaIEFAccessCondition ac = SymmetricKeyAC(ko, m_userKeyType);
    const unsigned char* sec = ac.getAC();
    PathOfShortFID path = ko.Path();
    SelectDF(path);
    uint16_t sw = 0;
    Keep(NIMBACardCreateAESKey(m_talker, ko.KeyObject().KeyObject(), 0x08, nullptr, 0, kHigh4,
                               kLow4, value, static_cast<uint32_t>(len), sec, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::ChangeDESKey(IFID& key, unsigned char* value, unsigned long len, unsigned char*,
                                unsigned long, unsigned char*, unsigned long)
{
    KeyObjectId(key);
    const bool wasAuthenticated = PinIsVerified(key);
    // Re-authentication under the new value needs a DES key length.
    if (wasAuthenticated && len != 8 && len != 16 && len != 24)
        throw ckeFunctionFailed();
    SelectEF(key, nullptr);
    uint16_t sw = 0;
    Keep(NIMBACardChangeDESKey(m_talker, 0, value, static_cast<uint32_t>(len), &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    if (!wasAuthenticated)
        return;
    SelectEF(key, nullptr);
    unsigned char challenge[8];
    GetRandom(8, challenge);
    unsigned char cryptogram[8];
    Des des;
    const char* k = reinterpret_cast<const char*>(value);
    const char* in = reinterpret_cast<const char*>(challenge);
    char* out = reinterpret_cast<char*>(cryptogram);
    if (len == 8)
        des.DesEncryptECB(k, in, 8, out);
    else if (len == 16)
        des.DesEncrypt2ECB(k, k + 8, in, 8, out);
    else
        des.DesEncrypt3ECB(k, k + 8, k + 16, in, 8, out);
    ExternalAuthenticate(cryptogram, sizeof cryptogram, nullptr);
}

// ---- public keys and key facts ----

void NimbaCardAPI::ReadPublicKey(IFID& key, unsigned char* modulus, unsigned long* modulusLen,
                                 unsigned char* exponent, unsigned long* exponentLen)
{
    SelectEF(key, nullptr);
    std::vector<unsigned char> answer(2048);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    Keep(NIMBACardGetPublicKey(m_talker, 0, 0, answer.data(), &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    const NimbaAnswers::PublicKey k =
        NimbaAnswers::ParsePublicKey(answer.data(), std::min<size_t>(length, answer.size()));
    auto deliver = [](const NimbaAnswers::Span& v, unsigned char* out, unsigned long* outLen) {
        if (v.size > *outLen) {
            *outLen = v.size;
            throw ckeBufferTooSmall();
        }
        if (v.size)
            std::memcpy(out, v.data, v.size);
        *outLen = v.size;
    };
    if (modulus)
        deliver(k.modulus, modulus, modulusLen);
    if (exponent)
        deliver(k.exponent, exponent, exponentLen);
}

void NimbaCardAPI::GetRSAModulus(IFID& key, unsigned char* out, unsigned long* len)
{
    if (out == nullptr || len == nullptr)
        throw ckeArgumentsBad();
    ReadPublicKey(key, out, len, nullptr, nullptr);
}

void NimbaCardAPI::GetRSAPubExp(IFID& key, unsigned char* out, unsigned long* len)
{
    if (out == nullptr || len == nullptr)
        throw ckeArgumentsBad();
    ReadPublicKey(key, nullptr, nullptr, out, len);
}

void NimbaCardAPI::GetRSAModulusAndPubExp(IFID& key, unsigned char* modulus,
                                          unsigned long* modulusLen, unsigned char* exponent,
                                          unsigned long* exponentLen)
{
    if (modulus == nullptr || modulusLen == nullptr || exponent == nullptr ||
        exponentLen == nullptr)
        throw ckeArgumentsBad();
    ReadPublicKey(key, modulus, modulusLen, exponent, exponentLen);
}

unsigned long NimbaCardAPI::GetSymmetricKeyLen(IFID& key)
{
    return ReadEFFCI(key).fileSize;
}

bool NimbaCardAPI::IsIdOfRSAKey(IObjectId& id)
{
    const BaseObjectId& base = IdentityOf(&id);
    KOInNIMBAPathFID ko = KeyObjectOf(base.GetId(), id.IsDS(), id.IsKorvel() || id.IsPublic());
    // The key class of the object's proprietary data: 0x20 for RSA key objects.
    return ReadEFFCI(ko).proprietary[2] == 0x20;
}

IFID* NimbaCardAPI::GetFIDOfKeyObject(IPKCSObject* obj)
{
    if (obj == nullptr)
        throw ckeArgumentsBad();
    const BaseObjectId& base = IdentityOf(obj->TokenId());
    bool isDS = false;
    if (const CAttribute* a = obj->GetAttribute(CKA_ALWAYS_AUTHENTICATE)) {
        const unsigned char* v = static_cast<const unsigned char*>(a->pValue);
        for (CK_ULONG i = 0; v != nullptr && i < a->ulValueLen; ++i)
            isDS = isDS || v[i] != 0;
    }
    return new KOInNIMBAPathFID(
        KeyObjectOf(base.GetId(), isDS, obj->IsKorvelProtected() || obj->IsPublic()));
}

// ---- cryptographic operations ----

void NimbaCardAPI::CryptoCommand(bool encrypt, unsigned char p2, unsigned char* in,
                                 unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    if (out == nullptr || outLen == nullptr)
        throw ckeArgumentsBad();
    WipedBytes answer(*outLen + 4);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    auto command = encrypt ? NIMBACardEncrypt : NIMBACardDecrypt;
    Keep(command(m_talker, p2, in, static_cast<uint32_t>(inLen), answer.data(), &length, &sw), sw);
    if (m_lastResult == kTalkReplyBufferTooShort && (m_lastSW == 0x9000 || m_lastSW == 0x9001)) {
        // The caller's buffer is the limit: the needed length from the answer's first bytes.
        const size_t needed = NimbaAnswers::CryptoAnswerValueLength(answer.data(), answer.size());
        if (needed > *outLen) {
            *outLen = needed;
            throw ckeBufferTooSmall();
        }
    }
    CheckAPDUResults(0x90, 0x00);
    const NimbaAnswers::Span value =
        NimbaAnswers::ParseCryptoAnswer(answer.data(), std::min<size_t>(length, answer.size()));
    if (value.size > *outLen) {
        *outLen = value.size;
        throw ckeBufferTooSmall();
    }
    if (value.size)
        std::memcpy(out, value.data, value.size);
    *outLen = value.size;
}

void NimbaCardAPI::RSAEncyrptDecrypt(IFID& key, bool encrypt, unsigned char, unsigned char* in,
                                     unsigned long inLen, unsigned char* out, unsigned long* outLen,
                                     unsigned char*, unsigned int)
{
    SelectEF(key, nullptr);
    CryptoCommand(encrypt, NIMBALib::PSO_ALG_RSA_NOPAD, in, inLen, out, outLen);
}

void NimbaCardAPI::RSAEncyrptDecryptWithPadding(IFID& key, bool encrypt, unsigned long padding,
                                                unsigned char* in, unsigned long inLen,
                                                unsigned char* out, unsigned long* outLen)
{
    SelectEF(key, nullptr);
    CryptoCommand(encrypt, padding == 1 ? NIMBALib::PSO_ALG_RSA_PKCS1 : NIMBALib::PSO_ALG_RSA_NOPAD,
                  in, inLen, out, outLen);
}

void NimbaCardAPI::RSASign(IFID& key, unsigned long mechanism, unsigned long, unsigned char* data,
                           unsigned long dataLen, unsigned char* sig, unsigned long* sigLen,
                           unsigned char*, unsigned int)
{
    if (sig == nullptr || sigLen == nullptr)
        throw ckeArgumentsBad();
    SelectEF(key, nullptr);
    const unsigned char* prefix = nullptr;
    size_t prefixLength = 0;
    switch (mechanism) {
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
    uint32_t length = static_cast<uint32_t>(std::min<unsigned long>(*sigLen, 0xFFFFFFFFul));
    uint16_t sw = 0;
    Keep(NIMBACardSign(m_talker, 0x8A, data, static_cast<uint32_t>(dataLen), prefix,
                       static_cast<uint32_t>(prefixLength), sig, &length, &sw),
         sw);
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
    if (out == nullptr || outLen == nullptr)
        throw ckeArgumentsBad();
    uint32_t length = static_cast<uint32_t>(std::min<unsigned long>(*outLen, 0xFFFFFFFFul));
    const int32_t result =
        NIMBACardSign(talker, p2, in, static_cast<uint32_t>(inLen), nullptr, 0, out, &length, &sw);
    *outLen = std::min<unsigned long>(length, *outLen);
    return result;
}

void NimbaCardAPI::DESOperation(IFID& key, unsigned char op, unsigned char mode, unsigned char* in,
                                unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    SelectEF(key, nullptr);
    if (op == 0 || op == 1) {
        CryptoCommand(op == 0,
                      mode == 1 ? NIMBALib::PSO_ALG_DES_CBC_NOPAD : NIMBALib::PSO_ALG_DES_ECB_NOPAD,
                      in, inLen, out, outLen);
        TraceResultLength(*outLen);
        return;
    }
    uint16_t sw = 0;
    Keep(MacCommand(m_talker, 0x01, in, inLen, out, outLen, sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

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

void NimbaCardAPI::DESWithDiversifiedKey(IFID& key, unsigned char* d1, unsigned long d1Len,
                                         unsigned char* d2, unsigned long d2Len, unsigned char* out,
                                         unsigned long* outLen)
{
    if (out == nullptr || outLen == nullptr)
        throw ckeArgumentsBad();
    SelectEF(key, nullptr);
    uint32_t length = static_cast<uint32_t>(std::min<unsigned long>(*outLen, 0xFFFFFFFFul));
    uint16_t sw = 0;
    Keep(NIMBACardInternalAuth(m_talker, 0, d1, static_cast<uint32_t>(d1Len), d2Len ? d2 : nullptr,
                               static_cast<uint32_t>(d2Len), out, &length, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
    *outLen = std::min<unsigned long>(length, *outLen);
}

void NimbaCardAPI::GetRandom(unsigned long n, unsigned char* out)
{
    if (n == 0)
        return;
    if (out == nullptr || n > 0xFFFF)
        throw ckeArgumentsBad();
    uint32_t length = static_cast<uint32_t>(n);
    uint16_t sw = 0;
    Keep(NIMBACardGetChallenge(m_talker, out, &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    if (length != n)
        throw ckeDeviceError();
}

void NimbaCardAPI::Hash(unsigned long, unsigned char*, unsigned long, unsigned char*,
                        unsigned long*)
{
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::Digest(unsigned long, std::vector<IDigestDataChunk*>&, unsigned char*,
                          unsigned long*)
{
    throw ckeFunctionNotSupported();
}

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
    const unsigned short number = IdentityOf(obj->TokenId()).GetId();
    NimbaDigestDataChunk* chunk = new NimbaDigestDataChunk(IDigestDataChunk::KIND_KEY_REFERENCE);
    chunk->SetKeyScope(obj->IsPublic() ? IDigestDataChunk::KEY_SCOPE_PUBLIC
                                       : IDigestDataChunk::KEY_SCOPE_PRIVATE);
    const unsigned char bytes[4] = {0x36, 0x02, static_cast<unsigned char>(number >> 8),
                                    static_cast<unsigned char>(number)};
    chunk->assign(bytes, bytes + 4);
    return chunk;
}

// ---- HPKC object files ----

namespace {

void Put16(std::vector<unsigned char>& out, size_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

void Record(std::vector<unsigned char>& out, unsigned short type, unsigned char flag, size_t length)
{
    Put16(out, type);
    out.push_back(flag);
    Put16(out, length);
}

// One value part: its tag, a length 81 n or 82 hi lo, the bytes.
void ValuePart(std::vector<unsigned char>& out, unsigned char tag, const unsigned char* v, size_t n)
{
    out.push_back(tag);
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

void NimbaCardAPI::GetHPKCContents(IFID& file, unsigned int counter, unsigned char* objectId,
                                   unsigned int objectIdLen, unsigned char* label,
                                   unsigned int labelLen, unsigned char* value1,
                                   unsigned int value1Len, unsigned char* value2,
                                   unsigned int value2Len, std::vector<unsigned char>& out)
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
    const unsigned int labelLength = std::min(labelLen, 64u);
    Record(out, 0x0003, 0x10, labelLength);
    if (labelLength)
        out.insert(out.end(), label, label + labelLength);
    out.insert(out.end(), 64 - labelLength, 0xFF);
    Record(out, 0x0010, 0x10, 0);
    out.insert(out.end(), 32, 0xFF);
    std::vector<unsigned char> value;
    ValuePart(value, 0x10, value1, value1Len);
    ValuePart(value, 0x11, value2, value2Len);
    if (value.size() > 0xFFFF)
        throw ckeDataLenRange();
    Record(out, 0x0011, 0x10, value.size());
    out.insert(out.end(), value.begin(), value.end());
    ZetWipe(value.data(), value.size());
    Record(out, 0x0012, 0x10, objectIdLen);
    if (objectIdLen)
        out.insert(out.end(), objectId, objectId + objectIdLen);
    if (objectIdLen < 8)
        out.insert(out.end(), 8 - objectIdLen, 0xFF);
    Record(out, 0x0170, 0x00, 1);
    out.push_back(0x01);
    Record(out, 0x8010, 0x00, 1);
    out.push_back(0x00);
    if (out.size() + 4 > 0xFFFF)
        throw ckeDataLenRange();
    out[4] = static_cast<unsigned char>(out.size() >> 8);
    out[5] = static_cast<unsigned char>(out.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(counter >> (8 * i)));
}

void NimbaCardAPI::CreateHPKC(IFID& file, unsigned int counter, unsigned char* objectId,
                              unsigned int objectIdLen, unsigned char* label, unsigned int labelLen,
                              unsigned char* value1, unsigned int value1Len, unsigned char* value2,
                              unsigned int value2Len, IEFAccessCondition& ac, bool exists)
{
    const FidAndNameInNIMBAPathFID* id = As<FidAndNameInNIMBAPathFID>(file);
    if (id == nullptr)
        throw ckeFunctionFailed();
    PathOfShortFID path = id->Path();
    SelectDF(path);
    std::vector<unsigned char> content;
    GetHPKCContents(file, counter, objectId, objectIdLen, label, labelLen, value1, value1Len,
                    value2, value2Len, content);
    const unsigned short size = static_cast<unsigned short>(content.size());
    if (!exists)
        CreateBinary(file, size, ac);
    FidInNIMBAPathFID target(path, id->FileId().Id());
    UpdateBinary(target, 0, size, content.data(), false);
    ZetWipe(content.data(), content.size());
}

void NimbaCardAPI::UpdateHPKCAtomically(IFID& file, unsigned int counter, unsigned char* objectId,
                                        unsigned int objectIdLen, unsigned char* label,
                                        unsigned int labelLen, unsigned char* value1,
                                        unsigned int value1Len, unsigned char* value2,
                                        unsigned int value2Len, IEFAccessCondition& ac, bool exists)
{
    const FidAndNameInNIMBAPathFID* id = As<FidAndNameInNIMBAPathFID>(file);
    if (id == nullptr)
        throw ckeFunctionFailed();
    PathOfShortFID path = id->Path();
    SelectDF(path);
    std::vector<unsigned char> content;
    GetHPKCContents(file, counter, objectId, objectIdLen, label, labelLen, value1, value1Len,
                    value2, value2Len, content);
    const unsigned short size = static_cast<unsigned short>(content.size());
    if (!exists)
        CreateBinary(file, size, ac);
    FidInNIMBAPathFID target(path, id->FileId().Id());
    UpdateBinaryAtomically(target, 0, size, content.data());
    ZetWipe(content.data(), content.size());
}
