// NimbaToken's card layout: the token's structure that card creation builds below the MF (the
// composite key objects, the PKCS#11 DF with its PUBLIC, PRIVATE, minidriver and signature DFs,
// the initial container map, the minidriver files, the digital-signature keys) and the wipe that
// prepares a card for a new initialisation.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAToken.h"
#include "NIMBAToken/NIMBATokenLayout.h"
#include "crypto/SHA1.h"
#include "token/DataBase.h"
#include "token/ISlot.h"

namespace {

// Lays out a token on the card and prepares a card for a new one. CreateLE makes the composite key
// objects; CreateZETPKCS makes the PKCS#11 DF and what lies below it, calling CreateZetCardModDF
// for the minidriver part and adding the signature DF only where the database supports it. Parents
// come before children, and the private and signature DFs start under DF_BEING_BUILT and get their
// final conditions in a later step. WipeCard runs in one transaction and saves the cache counter
// before it calls WipeCardContents. The user key type is passed into the access conditions
// throughout.
constexpr unsigned short kContainerMapFid = 0x867F;
constexpr unsigned short kCardIdFid = 0x4000;
constexpr unsigned short kCardAppsFid = 0x4002;
constexpr unsigned short kMscpDfFid = 0x3005;
constexpr unsigned short kSscdDfFid = 0x3004;
constexpr unsigned short kMinidriverDfFid = 0x3003;
constexpr unsigned short kExistenceMapFid = 0x4000;
// The key number is ORed into the low byte, so key 0x21 has its container in file 0x8621.
constexpr unsigned short kKeyContainerBase = 0x8600;
constexpr unsigned char kDsPinOrPuk = 0x42;
constexpr unsigned char kDsPin = 0x40;
constexpr unsigned char kDsPuk = 0x41;
// The limit keeps the key numbers apart: the smaller keys take 0x01 to 0x1E, the larger ones 0x21
// to 0x3E, and both stay below the PIN objects from 0x40 on. A higher limit would make these
// ranges meet.
constexpr unsigned int kMaxDsKeysPerSize = 30;

// The four bytes of a 32-bit number, least significant first (the order of the cache counter in
// cardcf and in MF/1001).
void PutLittleEndian32(unsigned char* out, unsigned long value)
{
    // Shifts instead of a memory copy give the same bytes on a host of either byte order:
    // 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

// An empty digital-signature key of `modulusLength` bytes (key object `number` in the signature
// DF) and its key container file "ksp" + the number in hexadecimal.
void CreateDsKey(NimbaCardAPI& api, unsigned char userKeyType, unsigned char number,
                 unsigned long modulusLength, const char* nameFormat)
{
    NimbaIEFAccessCondition keyAC(IIEFAccessCondition::IEF_DS_SIGNATURE_KEY, userKeyType, 0, 0);
    KOInNIMBAPathFID key(SSCDFID(), number);
    api.CreatePrivateRSADSKey(key, modulusLength, &keyAC);

    // "ksp", two hexadecimal digits and the final zero need 6 of the 8 bytes; snprintf would cut a
    // longer name rather than overrun.
    char name[8];
    std::snprintf(name, sizeof name, nameFormat, "ksp", static_cast<unsigned int>(number));
    FidAndNameInNIMBAPathFID container(
        SSCDFID(), static_cast<unsigned short>(kKeyContainerBase | number), name);
    // There is no public key to store yet, so the container is created with zeros in fields of
    // their full sizes; the modulus field follows the key's length.
    std::vector<unsigned char> objectId(40, 0), label(64, 0), modulus(modulusLength, 0),
        exponent(8, 0);
    NimbaEFAccessCondition fileAC(IEFAccessCondition::EF_THIRD_NEVER, userKeyType, 0);
    api.CreateHPKC(container, 0, objectId.data(), 40, label.data(), 64, modulus.data(),
                   static_cast<unsigned int>(modulusLength), exponent.data(), 8, fileAC, false);
}

// The token information of a card whose token is gone: nothing but the card's fixed facts.
void FillWipedTokenInfo(CK_TOKEN_INFO& info, const char* model, const std::string& serial)
{
    std::memset(&info, 0, sizeof info);
    info.ulMaxPinLen = 16;
    info.ulMinPinLen = 4;
    // The structure was cleared above and at most 15 characters are copied, so a short model name
    // is followed by zeros and a long one still ends in one.
    std::strncpy(reinterpret_cast<char*>(info.model), model, sizeof info.model - 1);
    const char manufacturer[] = "Korvel Smartcard Solutions";
    // PKCS#11 wants this field padded with blanks and without a final zero, hence the fill and the
    // "- 1" in the copy: 26 characters and 6 blanks.
    std::memset(info.manufacturerID, ' ', sizeof info.manufacturerID);
    std::memcpy(info.manufacturerID, manufacturer, sizeof manufacturer - 1);
    // A serial number longer than 16 bytes is cut; after a shorter one the zeros from the memset
    // remain.
    std::memcpy(info.serialNumber, serial.data(),
                serial.size() < sizeof info.serialNumber ? serial.size()
                                                         : sizeof info.serialNumber);
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.hardwareVersion = {1, 0};
    info.firmwareVersion = {1, 0};
    // CKF_TOKEN_INITIALIZED and CKF_USER_PIN_INITIALIZED are left out, so the card is reported as
    // having neither a token nor a user PIN.
    info.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_TO_BE_CHANGED;
}

} // namespace

void NimbaContainerMapTemplate(unsigned char (&out)[kNimbaContainerMapSize])
{
    std::memset(out, 0, sizeof out);
    size_t at = 0;
    // put and fill both write at the running offset, so the order of the calls is the file layout
    // and neither checks for the end. The pieces add up to 643 bytes, 639 of them before the
    // counter; that is the 0x027F in the header, which must be changed along with any attribute's
    // length.
    auto put = [&](std::initializer_list<unsigned char> bytes) {
        for (unsigned char b : bytes)
            out[at++] = b;
    };
    auto fill = [&](size_t count, unsigned char value) {
        std::memset(out + at, value, count);
        at += count;
    };
    // Header: valid, object type 0x86, file id 867F, size less the counter (639), 10 attributes.
    put({0x00, 0x86, 0x86, 0x7F, 0x02, 0x7F, 0x0A});
    // Vendor attribute 0x80000013, the object's hash (filled in below).
    put({0x80, 0x13, 0x10, 0x00, 0x14});
    // The field begins at 7 + 5 = 12 and holds the 20 bytes of a SHA-1 digest;
    // kNimbaContainerMapHashOffset has to point here.
    fill(20, 0x00);
    put({0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}); // CKA_CLASS = CKO_DATA
    put({0x00, 0x01, 0x00, 0x00, 0x01, 0x01});                   // CKA_TOKEN = true
    put({0x00, 0x02, 0x00, 0x00, 0x01, 0x00});                   // CKA_PRIVATE = false
    put({0x00, 0x03, 0x10, 0x00, 0x00});                         // CKA_LABEL, empty, with room
    fill(64, 0xFF);
    put({0x00, 0x10, 0x10, 0x00, 0x00}); // CKA_APPLICATION, empty, with room
    fill(32, 0xFF);
    put({0x00, 0x11, 0x10, 0x01, 0xC2}); // CKA_VALUE: the container map, no container yet
    // The length in front, 0x01C2, is 450 and must agree with this count.
    fill(450, 0x00);
    put({0x00, 0x12, 0x10, 0x00, 0x00}); // CKA_OBJECT_ID, empty, with room
    fill(8, 0xFF);
    put({0x01, 0x70, 0x00, 0x00, 0x01, 0x01}); // CKA_MODIFIABLE = true
    put({0x80, 0x10, 0x00, 0x00, 0x01, 0x00}); // vendor attribute 0x80000010 = 0
    fill(4, 0x00);                             // the object's cache counter
    // The hash covers the whole image with its own field zero.
    SHA1 sha;
    // The digest goes into the image only after all bytes have been hashed, the zero counter
    // included. A later change to the template has to be made above this step, or the stored hash
    // no longer fits.
    sha.Update(out, sizeof out);
    sha.Final(out + kNimbaContainerMapHashOffset);
}

void NimbaToken::BuildAll(unsigned char* pin, unsigned long len, unsigned char* label,
                          bool fromFactory, bool soIsKey, unsigned long cacheCounter)
{
    CBaseToken::BuildAll(pin, len, label, fromFactory, soIsKey, cacheCounter);
    // Reached only when the base class's build has returned without throwing.
    m_pNimbaAPI->SetNimbaData(m_userKeyType, m_osCapabilities);
}

void NimbaToken::CreateLE()
{
    NimbaCardAPI& api = *m_pNimbaAPI;
    NimbaIEFAccessCondition ac(IIEFAccessCondition::IEF_TRANSPORT_COMPOSITE, m_userKeyType, 0, 0);
    const unsigned char so = NimbaKeyObjects::SO;
    const unsigned char user = NimbaKeyObjects::USER_PIN;
    const unsigned char finger = NimbaKeyObjects::FINGERPRINT;
    // A purely biometric token gets no object that combines the SO with the user PIN. Of the other
    // types, PIN-or-biometric also gets key 24 and PIN-and-biometric key 25, while a PIN-only
    // token gets neither.
    if (m_userKeyType != KEY_TYPE_BIOMETRIC)
        api.CreateLogicalORTestObject(*GetFileIdObject(FID_KEY_35, false), 0x00, so, 0x00, user,
                                      ac);
    // These two are made for every key type; the type is passed along with the call.
    api.CreateAdminOrUserTestObject(m_userKeyType, ac);
    api.CreateAdminOrUserOrTransport2TestObject(m_userKeyType, ac);
    if (m_userKeyType == KEY_TYPE_PIN_OR_BIOMETRIC)
        api.CreateLogicalORTestObject(*GetFileIdObject(FID_KEY_24, false), 0x00, user, 0x00, finger,
                                      ac);
    if (m_userKeyType == KEY_TYPE_PIN_AND_BIOMETRIC)
        api.CreateLogicalANDTestObject(*GetFileIdObject(FID_KEY_25, false), 0x00, user, 0x00,
                                       finger, ac);
}

void NimbaToken::CreateZETPKCS(unsigned long cacheCounter)
{
    NimbaCardAPI& api = *m_pNimbaAPI;
    const unsigned char keyType = m_userKeyType;

    // The database's DF option and size argument; a read that fails leaves false and 0.
    bool dfFlag = false;
    unsigned short dfSize = 0;
    // The two reads have separate try blocks, so a missing DF option does not stop the size from
    // being read.
    try {
        dfFlag = m_dataBase.GetUnsignedChar(CDataBase::TAG_DF_OPTION) != 0;
    } catch (const ckExcept&) {
    }
    try {
        unsigned int length = 0;
        const unsigned char* policy = m_dataBase.GetCharBuffer(CDataBase::TAG_PIN_POLICY, length);
        // Only the first byte of the policy buffer is used, so the size argument lies between 0
        // and 255.
        if (policy != nullptr && length > 0)
            dfSize = policy[0];
    } catch (const ckExcept&) {
    }
    // Captures dfFlag by reference, so it must be called after the read above. The minidriver DFs
    // do not use it and pass false.
    auto dfAC = [&](IDFAccessCondition::ETypes type) {
        return NimbaDFAccessCondition(type, keyType, dfFlag, 0);
    };

    P11FID p11;
    {
        NimbaDFAccessCondition ac = dfAC(IDFAccessCondition::DF_P11);
        api.CreateDF(*GetFileIdObject(FID_PKCS11_DF, true), ac, dfSize);
    }
    // Moves into the new DF before its children are made. The steps below select a child DF in
    // turn, which is why this DF is selected again before the next sibling is created.
    api.SelectDF(p11);

    // The DS activation and deactivation codes, made only when both are configured.
    const bool ds = m_dataBase.IsDSSupported();
    bool withCodes = false;
    if (ds) {
        OSServices::WipedBytes activation(CDataBase::kDsCodeSize, 0);
        OSServices::WipedBytes deactivation(CDataBase::kDsCodeSize, 0);
        // The lengths go in as the buffers' capacity and come back as the length of the configured
        // codes; 0 means that none is configured.
        unsigned char activationLength = CDataBase::kDsCodeSize;
        unsigned char deactivationLength = CDataBase::kDsCodeSize;
        m_dataBase.GetActivationPINValue(activation.data(), &activationLength);
        m_dataBase.GetDeactivationPINValue(deactivation.data(), &deactivationLength);
        // With just one code configured neither PIN object is made, and the signature DF ends up
        // with DF_SSCD.
        withCodes = activationLength != 0 && deactivationLength != 0;
        if (withCodes) {
            // The codes' PIN objects: 4 to 255 characters, no further rules.
            unsigned char restrictions[10] = {0x04, 0xFF, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0xFF, 0xFF};
            // Secure messaging lasts until the end of this block and so covers both CreatePIN
            // calls, which carry the codes' values.
            IBaseCardAPI::CSecureMessaging sm(api);
            NimbaIEFAccessCondition ac(IIEFAccessCondition::IEF_DS_CODES, keyType, 0, 0);
            api.CreatePIN(*GetFileIdObject(FID_DS_ACTIVATION_KEY, false), 3, activation.data(),
                          activationLength, &ac, nullptr, 0, nullptr, 0, 0, restrictions,
                          sizeof restrictions);
            api.CreatePIN(*GetFileIdObject(FID_DS_DEACTIVATION_KEY, false), 3, deactivation.data(),
                          deactivationLength, &ac, nullptr, 0, nullptr, 0, 0, restrictions,
                          sizeof restrictions);
        }
    }

    {
        NimbaDFAccessCondition ac = dfAC(IDFAccessCondition::DF_PUBLIC);
        api.CreateDF(*GetFileIdObject(FID_PUBLIC_DF, true), ac, 0);
    }
    PublicFID publicDF;
    api.SelectDF(publicDF);
    {
        // The template is written whole, and sizeof map gives both the file size and the length
        // written, so the two cannot differ.
        unsigned char map[kNimbaContainerMapSize];
        NimbaContainerMapTemplate(map);
        FidAndNameInNIMBAPathFID file(publicDF, kContainerMapFid, "cmapfile");
        NimbaEFAccessCondition ac(IEFAccessCondition::EF_FIRST_FREE_SO_OR_USER, keyType, 0);
        api.CreateBinary(file, sizeof map, ac);
        FidInNIMBAPathFID target(publicDF, kContainerMapFid);
        api.WriteBinary(target, 0, sizeof map, map);
    }

    api.SelectDF(p11);
    {
        // The DF is created under the building condition and gets DF_PRIVATE only once it has been
        // selected.
        NimbaDFAccessCondition building = dfAC(IDFAccessCondition::DF_BEING_BUILT);
        api.CreateDF(*GetFileIdObject(FID_PRIVATE_DF, true), building, 0);
        PrivateFID privateDF;
        api.SelectDF(privateDF);
        NimbaDFAccessCondition ac = dfAC(IDFAccessCondition::DF_PRIVATE);
        api.SetFileAC(privateDF, ac);
    }
    api.SelectDF(p11);

    CreateZetCardModDF(cacheCounter);

    // A token without digital-signature support is complete at this point.
    if (!ds)
        return;
    {
        FidAndNameInNIMBAPathFID sscd(p11, kSscdDfFid, "SSCD");
        // The building condition stays in force while the keys, their containers and the existence
        // map are created; the last call of this method replaces it.
        NimbaDFAccessCondition building = dfAC(IDFAccessCondition::DF_BEING_BUILT);
        api.CreateDF(sscd, building, 0);
    }
    SSCDFID sscdDF;
    api.SelectDF(sscdDF);
    {
        NimbaIEFAccessCondition ac(IIEFAccessCondition::IEF_TRANSPORT_COMPOSITE, keyType, 0, 0);
        KOInNIMBAPathFID pinOrPuk(sscdDF, kDsPinOrPuk);
        // The object is satisfied by either of the two, so conditions can name one key number for
        // "DS PIN or DS PUK".
        api.CreateLogicalORTestObject(pinOrPuk, 0x02, kDsPin, 0x02, kDsPuk, ac);
    }
    unsigned char small = 0, large = 0;
    m_dataBase.GetDSMaxNumOfKeys(small, large);
    // A configured number above the limit is lowered without an error: 40 gives 30 keys.
    const unsigned int smallCount = small > kMaxDsKeysPerSize ? kMaxDsKeysPerSize : small;
    const unsigned int largeCount = large > kMaxDsKeysPerSize ? kMaxDsKeysPerSize : large;
    // The existence map: one entry per key, "00, key number, FF, 00" (no container yet).
    std::vector<unsigned char> existence;
    for (unsigned int i = 1; i <= smallCount; ++i) {
        const unsigned char number = static_cast<unsigned char>(i);
        // A modulus of 128 bytes is a 1024-bit key. The first has number 1, container file 0x8601
        // and the name "ksp1".
        CreateDsKey(api, keyType, number, 128, "%s%x");
        existence.insert(existence.end(), {0x00, number, 0xFF, 0x00});
    }
    for (unsigned int j = 1; j <= largeCount; ++j) {
        // The offset 0x20 separates these from the smaller keys: j = 1 gives number 0x21,
        // container file 0x8621 and the name "ksp21". Their modulus of 256 bytes makes 2048-bit
        // keys.
        const unsigned char number = static_cast<unsigned char>(0x20 + j);
        CreateDsKey(api, keyType, number, 256, "%s%02x");
        existence.insert(existence.end(), {0x00, number, 0xFF, 0x00});
    }
    // With no keys configured the file is not created at all. Otherwise it takes 4 bytes per key,
    // at most 60 * 4 = 240, which fits the 16-bit size.
    if (!existence.empty()) {
        FidAndNameInNIMBAPathFID file(sscdDF, kExistenceMapFid, "existmap");
        NimbaEFAccessCondition ac(IEFAccessCondition::EF_ALWAYS, keyType, 0);
        api.CreateBinary(file, static_cast<unsigned short>(existence.size()), ac);
        FidInNIMBAPathFID target(sscdDF, kExistenceMapFid);
        api.UpdateBinary(target, 0, static_cast<unsigned short>(existence.size()), existence.data(),
                         false);
    }
    NimbaDFAccessCondition ac =
        dfAC(withCodes ? IDFAccessCondition::DF_SSCD_WITH_CODES : IDFAccessCondition::DF_SSCD);
    // Has to stay last, after everything in the DF exists. SetUpDSPuk recognises these two
    // conditions as the state before the DS set-up and replaces them with the matching set-up
    // ones.
    api.SetFileAC(sscdDF, ac);
}

void NimbaToken::CreateZetCardModDF(unsigned long cacheCounter)
{
    NimbaCardAPI& api = *m_pNimbaAPI;
    const unsigned char keyType = m_userKeyType;
    P11FID p11;
    MDFID md;
    {
        FidAndNameInNIMBAPathFID df(p11, kMinidriverDfFid, "MD");
        NimbaDFAccessCondition ac(IDFAccessCondition::DF_MINIDRIVER, keyType, false, 0);
        api.CreateDF(df, ac, 0);
    }
    api.SelectDF(md);

    // cardid: a length of 16, "KORVELSN" and 8 random bytes of the card.
    {
        unsigned char cardId[18] = {0x00, 0x10, 'K', 'O', 'R', 'V', 'E', 'L', 'S', 'N'};
        // The random part starts at 10, after the 2 length bytes and the 8 letters, and fills the
        // array to its end at 18.
        api.GetRandom(8, cardId + 10);
        FidAndNameInNIMBAPathFID file(md, kCardIdFid, "cardid");
        NimbaEFAccessCondition ac(IEFAccessCondition::EF_FIRST_FREE_SO, keyType, 0);
        api.CreateBinary(file, sizeof cardId, ac);
        FidInNIMBAPathFID target(md, kCardIdFid);
        api.WriteBinary(target, 0, sizeof cardId, cardId);
    }
    // cardcf: version bytes, then the cache counter.
    {
        unsigned char cardcf[8] = {0x00, 0x06, 0x00, 0x00};
        // The counter takes bytes 4 to 7, so a counter of 5 is stored as 05 00 00 00.
        PutLittleEndian32(cardcf + 4, cacheCounter);
        NimbaEFAccessCondition ac(IEFAccessCondition::EF_FIRST_FREE_SO_USER_TRANSP2, keyType, 0);
        api.CreateBinary(*GetFileIdObject(FID_CARDCF, true), sizeof cardcf, ac);
        api.WriteBinary(*GetFileIdObject(FID_CARDCF, false), 0, sizeof cardcf, cardcf);
    }
    // cardapps: the one application "mscp".
    {
        // The first two bytes are the length 8 of what follows: the four letters and four zeros.
        const unsigned char cardApps[10] = {0x00, 0x08, 'm', 's', 'c', 'p', 0x00, 0x00, 0x00, 0x00};
        FidAndNameInNIMBAPathFID file(md, kCardAppsFid, "cardapps");
        NimbaEFAccessCondition ac(IEFAccessCondition::EF_FIRST_FREE_SO_OR_USER, keyType, 0);
        api.CreateBinary(file, sizeof cardApps, ac);
        FidInNIMBAPathFID target(md, kCardAppsFid);
        api.WriteBinary(target, 0, sizeof cardApps, cardApps);
    }
    {
        FidAndNameInNIMBAPathFID df(md, kMscpDfFid, "mscp");
        NimbaDFAccessCondition ac(IDFAccessCondition::DF_MINIDRIVER, keyType, false, 0);
        api.CreateDF(df, ac, 0);
    }
}

void NimbaToken::WipeCard()
{
    if (!Slot().TokenPresent())
        throw ckeTokenNotPresent();
    BeginTransaction(nullptr, true, true);
    try {
        // Comes before the first change to the token's state or the card, so an unsupported card
        // is left as it was.
        VerifyCardIsSupportedByATR(true);
        // The object forgets its token before the card is changed; a wipe that fails further down
        // does not restore this state.
        m_tokenState = TOKEN_STATE_NONE;
        FillWipedTokenInfo(m_tokenInfo, GetModelName(), m_serialNumber);

        try {
            unsigned char freshness = 0;
            ReadPinFreshness(freshness);
            // The cast makes 255 wrap to 0. m_userPinFreshness follows only after the card has
            // taken the new value, and a failure here does not stop the wipe.
            freshness = static_cast<unsigned char>(freshness + 1);
            WritePinFreshness(freshness);
            m_userPinFreshness = freshness;
        } catch (...) {
        }

        KOInNIMBAPathFID transportKey(NIMBAMFFID(), 0x01);
        // An already verified key is not verified again. If the verification throws, the wipe ends
        // here, before the card's contents are touched.
        if (!m_pNimbaAPI->PinIsVerified(transportKey))
            VerifyTransportationKey();

        // The cache counter survives the wipe in MF/1001, so that a new token continues it and
        // no process takes stale cached objects for the new token's.
        bool counterRead = false;
        unsigned long counter = 0;
        try {
            ReadCacheCounter(counter, false);
            counterRead = true;
        } catch (...) {
        }
        // Without a counter from the card, an earlier backup is left alone instead of being
        // overwritten with 0.
        if (counterRead) {
            NimbaEFAccessCondition ac(IEFAccessCondition::EF_ALWAYS, m_userKeyType, 0);
            FidAndNameInNIMBAPathFID backup(NIMBAMFFID(), 0x1001, nullptr);
            try {
                m_pNimbaAPI->CreateBinary(backup, 4, ac);
            } catch (...) {
                // An existing file is kept.
            }
            unsigned char bytes[4];
            PutLittleEndian32(bytes, counter);
            // A backup that cannot be written does not hold up the wipe.
            try {
                m_pNimbaAPI->UpdateBinary(*GetFileIdObject(FID_CACHE_BACKUP, false), 0, 4, bytes,
                                          false);
            } catch (...) {
            }
        }

        // Runs after the backup, because the counter has to be read while the token's files are
        // still there.
        WipeCardContents();
    } catch (...) {
        // The first failure is the one reported.
        try {
            // Its own try block keeps a failure to end the transaction from replacing the
            // exception that the throw below passes on.
            EndTransaction(nullptr, true);
        } catch (...) {
        }
        throw;
    }
    // Stands outside the try block, so a failure here reaches the caller and the transaction is
    // not ended a second time.
    EndTransaction(nullptr, true);
}
