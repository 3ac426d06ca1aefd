// NimbaCardAPI: secure messaging, RSA, DES and AES key objects, public keys and the key objects
// of token objects.
#include <algorithm>
#include <cstring>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBACardAPIKinds.h"
#include "crypto/Des.h"
#include "crypto/Wipe.h"
#include "crypto/vlong.h"
#include "objects/PKCSObject.h"
#include "services/OSServices.h"
#include "services/WipedBytes.h"
#include "token/BaseObjectId.h"

using namespace NimbaKinds;
using OSServices::WipedBytes;

namespace {

// Creation parameters the card API always passes: the second proprietary byte and the two
// 4-bit values.
const unsigned char kSecond = 0x00, kHigh4 = 10, kLow4 = 3;

// The cast also gives null for a null ac, so a missing access condition ends in the same
// ckeFunctionFailed as one of another kind.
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
    // Borrowed from the identifier and not copied, so the identifier has to outlive the KeyTarget.
    // It stays null with length 0 when no name is wanted or the id has none.
    const uint8_t* name = nullptr;
    uint32_t nameLength = 0;
};

// A KOInNIMBAPathFID (no name), or a FidAndNameInNIMBAPathFID (its name when `withName`).
KeyTarget TargetOf(const IFID& id, bool withName)
{
    // The kind of the identifier decides: a key object id gives DF and number only, a
    // file-and-name id can add a name, and other kinds throw. Callers run this first, so a wrong
    // kind fails before a card command is sent.
    KeyTarget t;
    if (const KOInNIMBAPathFID* ko = As<KOInNIMBAPathFID>(id)) {
        t.path = ko->Path();
        t.number = ko->KeyObject().KeyObject();
        return t;
    }
    if (const FidAndNameInNIMBAPathFID* both = As<FidAndNameInNIMBAPathFID>(id)) {
        t.path = both->Path();
        // The cast keeps the low byte of the file id as key number, so file id 0x0086 gives key
        // number 0x86.
        t.number = static_cast<unsigned char>(both->FileId().Id());
        if (withName && both->Name().HasName()) {
            t.name = reinterpret_cast<const uint8_t*>(both->Name().Name());
            t.nameLength = static_cast<uint32_t>(both->Name().Length());
        }
        return t;
    }
    throw ckeFunctionFailed();
}

// The key object of a token object: the signature DF for digital-signature keys, else the
// public or private object DF with the number derived from the object number.
KOInNIMBAPathFID KeyObjectOf(unsigned short number, bool isDS, bool isPublic)
{
    // The signature case is decided before the class bits are looked at, so isPublic has no effect
    // on it. Only the low byte of the number is used: 0x0203 gives key 3 in the signature DF.
    if (isDS)
        return KOInNIMBAPathFID(SSCDFID(), static_cast<unsigned char>(number));
    // The low five bits give 1 to 32, so the number part does not start at 0. The bits above them
    // are handled by the switch: 0x0105 gives 6 here and then 6 | 0x80 = 0x86.
    const unsigned char n = static_cast<unsigned char>((number & 0x1F) + 1);
    unsigned char key = 0;
    // The mask drops the top bit and the low byte, so 0x8105 is treated like 0x0105. A class other
    // than 1, 2 or 3 throws.
    switch (number & 0x7F00) {
    case 0x0100:
        key = n | 0x80;
        break;
    case 0x0300:
        key = n | 0xC0;
        break;
    case 0x0200: {
        // Bits 5 and 6 of the object number pick the high bits of the key number. For 0x0225 the
        // index is 1, which gives 0x60, and n is 6, so the key number is 0x66.
        static const unsigned char kHigh[4] = {0x40, 0x60, 0x00, 0x20};
        key = n | kHigh[(number >> 5) & 3];
        break;
    }
    default:
        throw ckeFunctionFailed();
    }
    // Only the DF depends on isPublic. A public and a private object with the same object number
    // therefore get the same key number in two different DFs.
    if (isPublic)
        return KOInNIMBAPathFID(PublicFID(), key);
    return KOInNIMBAPathFID(PrivateFID(), key);
}

} // namespace

// Fetches the raw public key answer for two uses: mark 1 gives the key agreement elements for
// StartSecureMessaging, mark 0 the public key of the file that ReadPublicKey has selected just
// before.
std::vector<unsigned char> NimbaCardAPI::PublicKeyAnswer(unsigned char mark)
{
    std::vector<unsigned char> answer(2048);
    // Carries the buffer's capacity into the call and the answer's length out of it.
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    Keep(NIMBACardGetPublicKey(m_talker, mark, 0, answer.data(), &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    // The reported length is capped at the buffer size, so resize can only shorten the vector and
    // the parsers see no bytes beyond the answer.
    answer.resize(std::min<size_t>(length, answer.size()));
    return answer;
}

// ---- secure messaging ----

void NimbaCardAPI::StartSecureMessaging()
{
    // A Diffie-Hellman agreement: the card supplies generator, prime and its own public value, the
    // host adds a fresh random exponent, and both sides arrive at the same secret.
    const std::vector<unsigned char> answer = PublicKeyAnswer(1);
    const NimbaAnswers::DhElements dh = NimbaAnswers::ParseDhElements(answer.data(), answer.size());
    // The generator has room for 128 bytes; the prime sets the size of both values.
    if (dh.g.size > 128 || dh.p.size > 512)
        throw ckeDeviceError();
    // The generator is right-aligned behind zero bytes, which leaves its big-endian value
    // unchanged: a one-byte generator lands in g[127]. The size check above keeps the offset 128 -
    // dh.g.size from going below zero.
    unsigned char g[128] = {};
    std::memcpy(g + 128 - dh.g.size, dh.g.data, dh.g.size);
    // The host's secret exponent, 20 random bytes made anew for this session. It sits in a
    // WipedBytes because whoever knows it can compute the shared secret.
    WipedBytes x(20);
    unsigned int xLength = static_cast<unsigned int>(x.size());
    OSServices::GenerateRandom(x.data(), &xLength, false);
    const vlong p(dh.p.data, static_cast<unsigned>(dh.p.size));
    const vlong exponent(x.data(), static_cast<unsigned>(x.size()));
    // A residue modulo p needs no more bytes than p itself, so this one size fits the host's
    // public value and the shared secret alike.
    const size_t size = dh.p.size;
    std::vector<unsigned char> hostValue(size);
    WipedBytes secret(size);
    {
        // The same exponent is used twice: g^x mod p is the value meant for the card, y^x mod p is
        // the secret. Swapping the two buffers would send the secret out as the public value.
        const vlong hostPublic = modexp(vlong(g, sizeof g), exponent, p);
        const vlong shared =
            modexp(vlong(dh.y.data, static_cast<unsigned>(dh.y.size)), exponent, p);
        hostPublic.to_hex(hostValue.data(), static_cast<unsigned>(size));
        shared.to_hex(secret.data(), static_cast<unsigned>(size));
    }
    uint16_t sw = 0;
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
    // Throws without touching the card, whatever the arguments are.
    throw ckeFunctionNotSupported();
}

void NimbaCardAPI::CreatePublicRSAKey(IFID& key, unsigned char* modulus, unsigned long modulusLen,
                                      unsigned char* exponent, unsigned long exponentLen,
                                      IIEFAccessCondition* ac)
{
    // The kind of the id and the access condition are both checked before SelectDF, so a bad
    // argument fails with the card's selection unchanged.
    const KOInNIMBAPathFID& ko = KeyObjectId(key);
    const unsigned char* sec = KeyAC(ac);
    PathOfShortFID path = ko.Path();
    // The create command carries a key number but no path, so the DF has to be selected first;
    // otherwise the number would refer to whichever DF was current.
    SelectDF(path);
    uint16_t sw = 0;
    // The public key object is created without a name. The modulus length serves twice: in bytes
    // as the key size, cut to 16 bits, and as the length of the modulus data.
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
    // Picks the command by what the caller has. The modulus length is the key size in both cases,
    // but the modulus itself is sent only in the form without a third component.
    KeyTarget t = TargetOf(key, true);
    const unsigned char* sec = KeyAC(ac);
    SelectDF(t.path);
    uint16_t sw = 0;
    const uint16_t size = static_cast<uint16_t>(modulusLen);
    // A null pointer or a zero length is enough to choose the form that sends the second component
    // with the modulus.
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
    // The name is left out on purpose: neither command below sends one, so a name in the
    // identifier is ignored here.
    KeyTarget t = TargetOf(key, false);
    SelectDF(t.path);
    uint16_t sw = 0;
    if (replace) {
        // The key number doubles as the file id inside the DF, so key 0x86 is selected as file
        // 0x0086. The ShortFID has no path, which is why SelectDF has to come first.
        ShortFID id(t.number);
        SelectEF(id, nullptr);
        // The change command names no key and acts on the file selected just before. It takes new
        // values only: size and access condition stay out of it.
        Keep(NIMBACardChangePrivateRSAKey3(m_talker, 0, second, static_cast<uint32_t>(secondLen),
                                           third, static_cast<uint32_t>(thirdLen), modulus,
                                           static_cast<uint32_t>(modulusLen), &sw),
             sw);
    } else {
        // The access condition is looked at only on creation, so a caller that replaces a key may
        // pass null.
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
    // The name is used only when the object is created. With replace set, just the number and the
    // path of the target matter.
    KeyTarget t = TargetOf(key, true);
    SelectDF(t.path);
    uint16_t sw = 0;
    if (replace) {
        ShortFID id(t.number);
        SelectEF(id, nullptr);
        // Works on the file selected above, so no other selection may come between the two calls.
        // The four components go in the same order as on creation.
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

// Makes an empty key object: the four components are null with length 0, and only number, size,
// name and access condition are set. GenerateRSAKeyPair counts on such an object when the target
// is the signature DF. The size is in bytes, as it takes the place where the other creators pass
// the modulus length.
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
    // The card makes keys of 1024 and of 2048 bits; the length is in bytes.
    if (!GeneratesRSAKeysOf(modulusLen * 8))
        throw ckeKeySizeRange();
    KeyTarget t = TargetOf(priv, true);
    // The order is fixed: select the DF, create the empty object where needed, select its file,
    // generate. Generation fills the selected file, so that file must exist by then.
    SelectDF(t.path);
    uint16_t sw = 0;
    if (!(t.path == SSCDFID())) {
        // An empty private key object that the generation fills; in the signature DF it was
        // made beforehand.
        const unsigned char* sec = KeyAC(privAC);
        // The components are empty, but the size is already given, because the object is made for
        // a modulus of this length.
        Keep(NIMBACardCreatePrivateCRTRSAKey(m_talker, t.number, static_cast<uint16_t>(modulusLen),
                                             0x0C, kSecond, t.name, t.nameLength, kHigh4, kLow4,
                                             nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, sec,
                                             &sw),
             sw);
        CheckAPDUResults(0x90, 0x00);
    }
    // Selected in both cases, whether the object was created above or existed in the signature DF
    // before.
    ShortFID id(t.number);
    SelectEF(id, nullptr);
    // The size check at the top leaves two lengths here: 128 bytes (1024 bits) sends 6 and 256
    // bytes (2048 bits) sends 7. Another key size would need its own value, or it would silently
    // go out as 7.
    Keep(NIMBACardGenerateKeyPair(m_talker, modulusLen == 128 ? 6 : 7, 0, exponent,
                                  static_cast<uint32_t>(exponentLen), &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
    if (const KOInNIMBAPathFID* ko = As<KOInNIMBAPathFID>(pub)) {
        // Key number 0 in the public identifier means that no separate public key object is
        // wanted. The pair has been generated by then, so this return is a success.
        if (ko->KeyObject().KeyObject() == 0)
            return;
    } else if (const FidAndNameInNIMBAPathFID* both = As<FidAndNameInNIMBAPathFID>(priv)) {
        if (both->FileId().Id() == 0)
            return;
    }
    // The generate command hands back no modulus, so it is read from the new private key file and
    // then written into the public key object. 512 bytes are ample, as the largest modulus
    // generated here has 256.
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
    // The first value is 1 for a key in the private DF and 0 elsewhere. The user key type is
    // passed in both cases.
    return NimbaIEFAccessCondition(isPrivate ? 1 : 0, userKeyType, 0, 0);
}

} // namespace

// The shared path of the DES, diversification and AES keys: the callers differ only in the card
// command and the key type they pass. Only key object ids are accepted, and the access condition
// follows from the DF instead of coming from the caller.
void NimbaCardAPI::CreateSymmetricKey(IFID& key, SymmetricKeyCommand command, unsigned char keyType,
                                      unsigned char* value, unsigned long len)
{
    const KOInNIMBAPathFID& ko = KeyObjectId(key);
    NimbaIEFAccessCondition ac = SymmetricKeyAC(ko, m_userKeyType);
    // sec comes from the local ac, so ac has to stay in scope until the command has returned.
    const unsigned char* sec = ac.getAC();
    PathOfShortFID path = ko.Path();
    SelectDF(path);
    uint16_t sw = 0;
    Keep(command(m_talker, ko.KeyObject().KeyObject(), keyType, nullptr, 0, kHigh4, kLow4, value,
                 static_cast<uint32_t>(len), sec, &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::CreateDESKey(IFID& key, unsigned char* value, unsigned long len, bool)
{
    // The last parameter is unnamed and has no effect. The length is passed on without a check of
    // its own.
    CreateSymmetricKey(key, NIMBACardCreateDESKey, 0x08, value, len);
}

void NimbaCardAPI::CreateDivDESKey(IFID& key, unsigned char* value, unsigned long len, bool)
{
    // A diversification key: the same DES key object with key type 2.
    CreateSymmetricKey(key, NIMBACardCreateDESKey, 0x02, value, len);
}

void NimbaCardAPI::CreateAESKey(IFID& key, unsigned char* value, unsigned long len, bool)
{
    CreateSymmetricKey(key, NIMBACardCreateAESKey, 0x08, value, len);
}

void NimbaCardAPI::ChangeDESKey(IFID& key, unsigned char* value, unsigned long len, unsigned char*,
                                unsigned long, unsigned char*, unsigned long)
{
    // Called only for its check. PinIsVerified would merely answer false for another kind of id,
    // and the change would go ahead.
    KeyObjectId(key);
    // Asked before the change, because it records whether the old key was authenticated and so
    // whether the new one has to be authenticated at the end.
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
    // The challenge and its encryption are wiped when the method ends, also when a later step
    // throws.
    Secret<8> challenge, cryptogram;
    // Eight bytes, exactly one DES block, so a single ECB operation gives the whole cryptogram.
    GetRandom(8, challenge.b);
    Des des;
    const char* k = reinterpret_cast<const char*>(value);
    const char* in = reinterpret_cast<const char*>(challenge.b);
    char* out = reinterpret_cast<char*>(cryptogram.b);
    // The length picks single DES, two-key or three-key operation, with the parts at offsets 0, 8
    // and 16. The last branch can rely on 24 bytes, because other lengths were refused before the
    // key was changed.
    if (len == 8)
        des.DesEncryptECB(k, in, 8, out);
    else if (len == 16)
        des.DesEncrypt2ECB(k, k + 8, in, 8, out);
    else
        des.DesEncrypt3ECB(k, k + 8, k + 16, in, 8, out);
    // Proves knowledge of the new value to the card, which brings back the authenticated state the
    // caller had. If it fails, the key has already been changed.
    ExternalAuthenticate(cryptogram.b, 8, nullptr);
}

// ---- public keys and key facts ----

void NimbaCardAPI::ReadPublicKey(IFID& key, unsigned char* modulus, unsigned long* modulusLen,
                                 unsigned char* exponent, unsigned long* exponentLen)
{
    // Has to precede PublicKeyAnswer(0), which sends no file id and reads from the current
    // selection.
    SelectEF(key, nullptr);
    const std::vector<unsigned char> answer = PublicKeyAnswer(0);
    const NimbaAnswers::PublicKey k = NimbaAnswers::ParsePublicKey(answer.data(), answer.size());
    // The length is capacity on entry and real size on return. For a 256-byte modulus and a
    // capacity of 128 it is set to 256, nothing is copied and ckeBufferTooSmall is thrown, so the
    // caller can retry with enough room.
    auto deliver = [](const NimbaAnswers::Span& v, unsigned char* out, unsigned long* outLen) {
        if (v.size > *outLen) {
            *outLen = v.size;
            throw ckeBufferTooSmall();
        }
        if (v.size)
            std::memcpy(out, v.data, v.size);
        *outLen = v.size;
    };
    // A null buffer means the part is not wanted, and its length pointer is then not read. The
    // modulus goes first, so it is already written if the exponent's buffer turns out too small.
    if (modulus)
        deliver(k.modulus, modulus, modulusLen);
    if (exponent)
        deliver(k.exponent, exponent, exponentLen);
}

void NimbaCardAPI::GetRSAModulus(IFID& key, unsigned char* out, unsigned long* len)
{
    // ReadPublicKey takes a null buffer as "not wanted" and would return without a result, so null
    // is refused here.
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
    // Both parts are required here, unlike in ReadPublicKey, which would quietly leave out the one
    // with a null buffer.
    if (modulus == nullptr || modulusLen == nullptr || exponent == nullptr ||
        exponentLen == nullptr)
        throw ckeArgumentsBad();
    ReadPublicKey(key, modulus, modulusLen, exponent, exponentLen);
}

unsigned long NimbaCardAPI::GetSymmetricKeyLen(IFID& key)
{
    // The length is not stored separately: it is the file size in the key file's FCI.
    return ReadEFFCI(key).fileSize;
}

bool NimbaCardAPI::IsIdOfRSAKey(IObjectId& id)
{
    const BaseObjectId& base = IdentityOf(&id);
    // Must lead to the same key object as GetFIDOfKeyObject, so both go through KeyObjectOf with
    // the same public-or-Korvel rule.
    KOInNIMBAPathFID ko = KeyObjectOf(base.GetId(), id.IsDS(), id.IsKorvel() || id.IsPublic());
    // The key class of the object's proprietary data: 0x20 for RSA key objects. A key file
    // without its key object (a key creation cut before the card made the key) is an RSA key
    // file: its reading recognises and removes it.
    try {
        return ReadEFFCI(ko).proprietary[2] == 0x20;
    } catch (const ckExcept&) {
        // Looks at the card's last answer, so no other card command may come between the failed
        // read and this test. Failures other than "not found" go on to the caller.
        if (LastAnswerWasNotFound())
            return true;
        throw;
    }
}

IFID* NimbaCardAPI::GetFIDOfKeyObject(IPKCSObject* obj)
{
    if (obj == nullptr)
        throw ckeArgumentsBad();
    // An object without a token id fails here with ckeFunctionFailed, since the cast of a null
    // pointer gives null.
    const BaseObjectId& base = IdentityOf(obj->TokenId());
    bool isDS = false;
    // Without the attribute, or with a null value, the object counts as an ordinary key. Otherwise
    // one non-zero byte is enough, whatever the length of the value.
    if (const CAttribute* a = obj->GetAttribute(CKA_ALWAYS_AUTHENTICATE)) {
        const unsigned char* v = static_cast<const unsigned char*>(a->pValue);
        for (CK_ULONG i = 0; v != nullptr && i < a->ulValueLen; ++i)
            isDS = isDS || v[i] != 0;
    }
    // The caller owns the returned object and has to delete it.
    return new KOInNIMBAPathFID(
        KeyObjectOf(base.GetId(), isDS, obj->IsKorvelProtected() || obj->IsPublic()));
}
