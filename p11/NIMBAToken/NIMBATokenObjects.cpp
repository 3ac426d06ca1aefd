// Objects and card files of the NIMBA token: which DF and file an object id stands for, the key
// object of a key file, object files created with their access condition, the listing of the
// PUBLIC and PRIVATE DFs and the container map's file ids.
#include <cstdio>
#include <cstring>
#include <vector>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAObjectFiles.h"
#include "NIMBAToken/NIMBAToken.h"
#include "crypto/Wipe.h"
#include "services/ckExcept.h"
#include "token/BaseObjectId.h"
#include "token/CacheCounter.h"
#include "token/ISlot.h"
#include "token/ObjectFileImage.h"

namespace {

// Turns object ids, key names and container-map entries into card paths and back, and creates,
// lists and probes the files behind them through NimbaCardAPI. In the file ids of keys and
// certificates the low five bits are an index, 0x20 marks a signature key and the bits under
// 0x7F00 give the object type; the naming, key-object and map functions share that split.
// CreateWEFObject goes from a file id to name, image and access condition, then creates and fills
// the file. GetObjectIdsByFilename goes the other way, from a name to ids, loading the caller's
// container map meanwhile.
constexpr unsigned short kMapFileId = 0x867F;
constexpr unsigned short kBackupFileId = 0xD07E;
constexpr unsigned short kPrivateBackupFileId = 0xDD7E;

// Working-file types of the object files (access conditions of the card layout).
constexpr unsigned int kWorkingFilePublic = 1;
constexpr unsigned int kWorkingFilePrivate = 2;
// NimbaBackupFileId sends this type to the private backup file, while types 1 and 2 go to the
// common one.
constexpr unsigned int kWorkingFilePrivateReadable = 3;

// The DF of an object id: SSCD for the DS application, else PRIVATE or PUBLIC.
PathOfShortFID DFOf(const BaseObjectId& id)
{
    // Asked first, so an id that is both DS and private still lands in SSCD.
    if (id.IsDS())
        return SSCDFID();
    if (id.IsPrivate())
        return PrivateFID();
    return PublicFID();
}

// The object image, wiped when it goes: it may hold attribute values of a key object.
class CImageBuffer {
public:
    explicit CImageBuffer(size_t size) : m_bytes(size, 0) {}
    CImageBuffer(const CImageBuffer&) = delete;
    CImageBuffer& operator=(const CImageBuffer&) = delete;
    // The wipe runs before the vector frees its storage, also when CreateWEFObject is left by an
    // exception.
    ~CImageBuffer() { ZetWipe(m_bytes.data(), m_bytes.size()); }
    unsigned char* Data() { return m_bytes.data(); }

private:
    // Sized once in the constructor and not resized afterwards, so no reallocation leaves an
    // unwiped copy behind.
    std::vector<unsigned char> m_bytes;
};

// The key number after a 3-character prefix: one or two hexadecimal digits, at most 0x1F (the
// index bits of a file id). Anything else names no file of this system.
bool KeyNumberOf(const std::string& name, unsigned int& n)
{
    // substr throws on a name shorter than 3 characters; the callers have matched a 3-character
    // prefix before they come here.
    const std::string digits = name.substr(3);
    if (digits.empty() || digits.size() > 2)
        return false;
    // n is overwritten even when a bad digit or a too large number follows, so it counts only
    // after a true result.
    n = 0;
    for (char c : digits) {
        unsigned int d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned int>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned int>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned int>(c - 'A' + 10);
        else
            return false;
        // "1f" gives 1, then 1 * 16 + 15 = 31, which is 0x1F and passes; "20" gives 32 and is
        // refused below.
        n = n * 16 + d;
    }
    return n <= 0x1F;
}

std::string KeyName(const char* prefix, unsigned int n)
{
    // Room for the prefix, the two digits of an n up to 0x1F and the terminator. The digits are
    // not padded: 5 gives "kss5", as NimbaObjectFileName spells it.
    char name[8] = {};
    std::snprintf(name, sizeof name, "%s%x", prefix, n);
    return name;
}

// Empties the token's map file when the lookup ends, however it ends.
class CMapContentsGuard {
public:
    explicit CMapContentsGuard(CMapFile* map) : m_map(map) {}
    // A copy would empty the map at its own end, while the lookup still reads it.
    CMapContentsGuard(const CMapContentsGuard&) = delete;
    CMapContentsGuard& operator=(const CMapContentsGuard&) = delete;
    ~CMapContentsGuard()
    {
        if (m_map != nullptr)
            m_map->ClearContents();
    }

private:
    CMapFile* m_map;
};

// The DS lookup: the first entry of the DS existence map (4 bytes each) whose byte 2 is n and
// whose byte 3 is not 0 gives the key number (byte 1). Nothing without DS support.
bool FindDSKey(CBaseToken& token, NimbaCardAPI& api, unsigned int n, unsigned short& keyNumber)
{
    if (!token.IsDSSupported())
        return false;
    // Room for 250 entries. len goes in as this size and is capped again after the read, so the
    // loop stays inside the buffer.
    unsigned char map[1000] = {};
    unsigned short len = sizeof map;
    FidInNIMBAPathFID existence(SSCDFID(), 0x4000);
    api.ReadBinary(existence, 0, &len, map);
    if (len > sizeof map)
        len = sizeof map;
    // The bound skips an incomplete last entry: with len 10 the entries at 0 and 4 are read and
    // bytes 8 and 9 are ignored.
    for (unsigned int i = 0; i + 4 <= len; i += 4) {
        if (map[i + 2] == n && map[i + 3] != 0) {
            // An entry whose bytes 1 to 3 are 05 03 01 answers n = 3 with key number 5.
            keyNumber = map[i + 1];
            return true;
        }
    }
    return false;
}

} // namespace

unsigned short NimbaKeyObjectOfKeyFile(unsigned short fileId)
{
    // The index is raised by one, so k runs from 1 to 0x20 and 0 stays free to mean "no key
    // object".
    const unsigned short k = static_cast<unsigned short>((fileId & 0x1F) + 1);
    // The mask drops bit 0x8000, so a file id with the maker-scope bit of EntryToFID gives the
    // same key object as one without it.
    switch (fileId & 0x7F00) {
    case TOKEN_OBJECT_PUBLIC_KEY:
        return k | 0x80;
    case TOKEN_OBJECT_SECRET_KEY:
        return k | 0xC0;
    case TOKEN_OBJECT_PRIVATE_KEY:
        // For a private key the 0x20 bit is carried over and the 0x40 bit is inverted. With index
        // 2, k is 3: bits 0x00 give 0x43, bits 0x20 give 0x63 and bits 0x60 give 0x23.
        switch (fileId & 0x60) {
        case 0x00:
            return k | 0x40;
        case 0x40:
            return k;
        case 0x20:
            return k | 0x60;
        default:
            return k | 0x20;
        }
    default:
        return 0;
    }
}

std::string NimbaObjectFileName(unsigned short fileId)
{
    // An id with bit 0x40 has no name; CreateWEFObject then creates its file by id alone.
    if ((fileId & 0x40) != 0)
        return std::string();
    const bool signature = (fileId & 0x20) != 0;
    const unsigned int index = fileId & 0x1F;
    char name[8] = {};
    switch (fileId & 0x7F00) {
    case TOKEN_OBJECT_PRIVATE_KEY:
        std::snprintf(name, sizeof name, "%s%x", signature ? "kss" : "kxs", index);
        return name;
    case TOKEN_OBJECT_X509_CERTIFICATE:
        // Certificates pad the index to two digits and keys do not: index 5 is "kxc05" here but
        // "kxs5" above. The lookup by listing compares whole names, so the two forms must not be
        // mixed.
        std::snprintf(name, sizeof name, "%s%02x", signature ? "ksc" : "kxc", index);
        return name;
    default:
        return std::string();
    }
}

unsigned short NimbaBackupFileId(unsigned int workingFileType)
{
    // Any type other than 3 and 5, also one that matched nothing, falls to the common backup file.
    return workingFileType == 3 || workingFileType == 5 ? kPrivateBackupFileId : kBackupFileId;
}

void CNimbaAdminFile::GetAdminIdsInDir(IObjectId::ObjectScope_t scope, CSharedMemoryForDF& table)
{
    // The reference cast throws std::bad_cast when the card object is not a NimbaCardAPI.
    NimbaCardAPI& api = dynamic_cast<NimbaCardAPI&>(m_card);
    std::vector<NimbaCardAPI::FidAndName_t> files;
    // Any scope other than private lists PUBLIC, so the SSCD DF is not read here.
    if (scope == IObjectId::SCOPE_PRIVATE) {
        PrivateFID df;
        api.Directory(df, 1, files);
    } else {
        PublicFID df;
        api.Directory(df, 1, files);
    }
    for (const NimbaCardAPI::FidAndName_t& file : files)
        EnterListedFile(table, file.id, file.name, file.nameLength);
}

unsigned short CNimbaAdminFile::KeyNumberOfFile(unsigned short fileId)
{
    // 0 stands both for a file of another type than this admin file's and for a type without key
    // objects.
    return GetType() == (fileId & 0x7F00u) ? NimbaKeyObjectOfKeyFile(fileId) : 0;
}

bool CNimbaAdminFile::KeyObjectExists(IObjectId::ObjectScope_t scope, unsigned short number)
{
    NimbaCardAPI& api = dynamic_cast<NimbaCardAPI&>(m_card);
    const unsigned char keyObject = static_cast<unsigned char>(number);
    KOInNIMBAPathFID key = scope == IObjectId::SCOPE_PRIVATE
                               ? KOInNIMBAPathFID(PrivateFID(), keyObject)
                               : KOInNIMBAPathFID(PublicFID(), keyObject);
    try {
        api.SelectEF(key, nullptr);
    } catch (const ckExcept&) {
        // The kind of failure is read from the card's last answer, so no other command may come
        // between. Just "not found" means a missing key; any other error goes on to the caller, so
        // that a failing card is not taken for an empty slot.
        if (api.LastAnswerWasNotFound())
            return false;
        throw;
    }
    return true;
}

IFID* CNimbaMapFile::EntryToFID(int entry, bool exchange, bool certificate, bool makerScope)
{
    // Entry 3 as a signature certificate gives 3 | 0x20 | 0x400 = 0x423, or 0x8423 in maker scope;
    // as an exchange key it gives 0x203.
    return new ShortFID(static_cast<unsigned short>(
        entry | (exchange ? 0 : 0x20) | (certificate ? 0x400 : 0x200) | (makerScope ? 0x8000 : 0)));
}

IFID* CNimbaMapFile::EntryToPathFID(int entry, bool exchange, bool certificate, bool makerScope)
{
    // The id bits must stay the same as in EntryToFID; this form adds the path through PUBLIC,
    // whatever the flags.
    return new FidInNIMBAPathFID(PublicFID(),
                                 static_cast<unsigned short>(entry | (exchange ? 0 : 0x20) |
                                                             (certificate ? 0x400 : 0x200) |
                                                             (makerScope ? 0x8000 : 0)));
}

CAdminFile* NimbaToken::MakeAdminFile(ObjectType_t type)
{
    // The card API, the cache counter and the token block are dereferenced here, so they must
    // exist before the first admin file is made.
    return new CNimbaAdminFile(*this, *m_pNimbaAPI, *m_pCacheCounter, *TokenBlock(), type);
}

CMapFile* NimbaToken::MakeMapFile()
{
    return new CNimbaMapFile(*m_pNimbaAPI);
}

bool NimbaToken::IsMapfile(IObjectId& id)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    if (base == nullptr)
        throw ckeGeneralError();
    // The id alone decides; the scope is not compared.
    return base->GetId() == kMapFileId;
}

IFID* NimbaToken::GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                                     bool keyObject) const
{
    // Key objects are addressed by one byte, so the high byte of number is dropped here, whereas a
    // file keeps all 16 bits.
    if (keyObject)
        return new KOInNIMBAPathFID(DFOf(id), static_cast<unsigned char>(number & 0xFF));
    return new FidInNIMBAPathFID(DFOf(id), number);
}

IFID* NimbaToken::GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                                     const unsigned char* name) const
{
    return new FidAndNameInNIMBAPathFID(DFOf(id), number, reinterpret_cast<const char*>(name));
}

IFID* NimbaToken::GetHPKCSFID(unsigned short fid, bool ds, const char* name) const
{
    if (ds)
        return new FidAndNameInNIMBAPathFID(SSCDFID(), fid, name);
    return new FidAndNameInNIMBAPathFID(PublicFID(), fid, name);
}

IFID* NimbaToken::GetGeneralFID(bool isPrivate, unsigned short number,
                                const unsigned char* name) const
{
    // PrivateFID and PublicFID are different types; converting one arm gives the conditional the
    // common type PathOfShortFID.
    const PathOfShortFID df = isPrivate ? PathOfShortFID(PrivateFID()) : PublicFID();
    if (name == nullptr)
        return new FidInNIMBAPathFID(df, number);
    return new FidAndNameInNIMBAPathFID(df, number, reinterpret_cast<const char*>(name));
}

void NimbaToken::GetFileName(IFID& fid, char* name, unsigned int& len, BaseObjectId*)
{
    if (name == nullptr)
        throw ckeArgumentsBad();
    // len must hold the buffer's size on entry, since that many bytes are cleared before the card
    // is asked.
    std::memset(name, 0, len);
    m_pNimbaAPI->GetFileName(fid, reinterpret_cast<unsigned char*>(name), &len);
}

IFID* NimbaToken::GetBackupId(IEFAccessCondition* ac) const
{
    if (ac == nullptr)
        return new ShortFID(kBackupFileId);
    NimbaEFAccessCondition* nimba = dynamic_cast<NimbaEFAccessCondition*>(ac);
    // A condition of another class cannot be matched, so it is treated like none at all.
    if (nimba == nullptr)
        return new ShortFID(kBackupFileId);
    // The condition's raw bytes are matched back to a working-file type; type 3, for example,
    // leads to 0xDD7E.
    const unsigned int type = NimbaEFAccessCondition::getMatchingType(
        nimba->getAC(), NimbaEFAccessCondition::AC_LENGTH, m_userKeyType);
    return new ShortFID(NimbaBackupFileId(type));
}

IEFAccessCondition* NimbaToken::GetFileAc(IFID& fid) const
{
    unsigned char bytes[NimbaEFAccessCondition::AC_LENGTH] = {};
    unsigned short len = sizeof bytes;
    m_pNimbaAPI->GetFileAC(fid, bytes, &len);
    // The result is rebuilt from the matched type and does not carry the bytes read from the card.
    const IEFAccessCondition::ETypes type =
        NimbaEFAccessCondition::getMatchingType(bytes, len, m_userKeyType);
    return new NimbaEFAccessCondition(type, m_userKeyType, 0);
}

unsigned short NimbaToken::WEF2IEF(ShortFID& fid)
{
    return NimbaKeyObjectOfKeyFile(fid.Id());
}

void NimbaToken::CreateWEFObject(IFID& fid, const IPKCSObject* obj, bool flag, bool isPrivateKey)
{
    // The path is needed as well as the id, so a bare ShortFID is refused.
    const FidInNIMBAPathFID* file = dynamic_cast<const FidInNIMBAPathFID*>(&fid);
    if (file == nullptr || obj == nullptr)
        throw ckeGeneralError();
    const unsigned short fileId = file->FileId().Id();

    const std::string name = NimbaObjectFileName(fileId);
    if (!name.empty()) {
        // The name must be in the object before its size is calculated, because the attribute is
        // part of the image. It has to exist already; it is not added here.
        CAttribute* fileName = obj->GetAttribute(CKA_ZET_FILE_NAME);
        if (fileName == nullptr)
            throw ckeGeneralError();
        fileName->SetValue(name.data(), name.size());
    }

    // The image as the engine builds it (zeroed buffer, hash value zero), marked valid or not.
    const unsigned long size =
        CalcWEFObjectSize(obj) + ObjectFileImage::kHeaderSize + ObjectFileImage::kCounterSize;
    // Checked before the size is narrowed to unsigned short below.
    if (size > ObjectFileImage::kMaxFileSize)
        throw ckeGeneralError();
    CImageBuffer image(size);
    unsigned short len = static_cast<unsigned short>(size);
    ObjectFileImage::Dump(fileId, *obj, image.Data(), &len);
    // The calculated size and the dumped length must agree, as len sets both the size of the card
    // file and the number of bytes written.
    if (len != size)
        throw ckeGeneralError();
    // Set after Dump, which fills the buffer from its start.
    image.Data()[0] = flag ? 0x00 : m_newFileMark;

    unsigned int type = kWorkingFilePrivate;
    // The order matters: Korvel protection outranks the public flag, and isPrivateKey counts for
    // an object that is neither.
    if (obj->IsKorvelProtected())
        type = kWorkingFilePrivateReadable;
    else if (obj->IsPublic())
        type = kWorkingFilePublic;
    else if (isPrivateKey)
        type = kWorkingFilePrivateReadable;
    NimbaEFAccessCondition ac(type, m_userKeyType, 0);

    if (name.empty()) {
        m_pNimbaAPI->CreateBinary(fid, len, ac);
    } else {
        FidAndNameInNIMBAPathFID named(file->Path(), fileId, name.c_str());
        m_pNimbaAPI->CreateBinary(named, len, ac);
    }
    try {
        m_pNimbaAPI->WriteBinary(fid, 0, len, image.Data());
    } catch (...) {
        // The file made here holds no object: it goes again (best effort; a card gone keeps
        // it, and a file that does not name itself is never listed as an object).
        try {
            m_pNimbaAPI->DeleteFile(fid);
        } catch (...) {
        }
        // Rethrows the write error; a failure of the deletion was swallowed above and does not
        // replace it.
        throw;
    }
}

void NimbaToken::CheckIfFIDExists(unsigned char* data, unsigned long* len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // data carries the file id in, high byte first, and the one-byte answer out, so it needs two
    // bytes. *len is not changed.
    if (data == nullptr || len == nullptr || *len < 2)
        throw ckeArgumentsBad();
    // A missing file and any card error on the way are both answered "not there".
    try {
        BeginTransaction(nullptr, false, true);
    } catch (const ckExcept&) {
        // No transaction was opened, so this path leaves without EndTransaction.
        data[0] = 0;
        return;
    }
    try {
        // Bytes 2F 01 give the id 0x2F01, looked up directly under the MF.
        FidInNIMBAPathFID file(NIMBAMFFID(), static_cast<unsigned short>(data[0] << 8 | data[1]));
        m_pNimbaAPI->SelectEF(file, nullptr);
        data[0] = 1;
    } catch (const ckExcept&) {
        data[0] = 0;
    }
    EndTransaction(nullptr, false);
}

void NimbaToken::GetObjectIdsByFilename(unsigned char* mapData, unsigned long mapDataLen,
                                        const CK_ATTRIBUTE* fileName, std::vector<IObjectId*>& ids,
                                        ObjectType_t& type)
{
    CheckForTokenAccessibility();
    // An unusable name is no error: ids and type stay as the caller set them.
    if (fileName == nullptr || fileName->pValue == nullptr || fileName->ulValueLen < 4 ||
        fileName->ulValueLen > 16)
        return;
    const bool withMap = mapData != nullptr && mapDataLen != 0 && m_pMapFile != nullptr;
    // Set up before SetData, so each return and exception below drops the caller's map.
    CMapContentsGuard clear(m_pMapFile);
    if (withMap)
        m_pMapFile->SetData(mapData, static_cast<unsigned int>(mapDataLen));

    const std::string value(static_cast<const char*>(fileName->pValue), fileName->ulValueLen);
    // Cuts at the first zero byte, so a padded "kss5" compares equal; without one, find gives npos
    // and the whole value stays.
    const std::string name = value.substr(0, value.find('\0'));
    const std::string prefix = name.substr(0, 3);
    unsigned int n = 0;
    unsigned short dsKey = 0;

    if (prefix == "ksc" || prefix == "kxc") {
        CAdminFile* certificates = m_pAdminFiles[ADMIN_X509_CERTIFICATES];
        if (certificates == nullptr)
            return;
        for (IObjectId* id : certificates->GetCertIdListNoLocks(name))
            ids.push_back(id);
        // Set even when the list came back empty, unlike in the key branches, where type changes
        // just with a find.
        type = TOKEN_OBJECT_X509_CERTIFICATE;
    } else if (prefix == "kss" || prefix == "kxs") {
        if (!KeyNumberOf(name, n))
            return;
        const bool signature = prefix == "kss";
        if (withMap) {
            // "kss5" gives id 0x225 and "kxs5" gives 0x205. The DS map is asked last, and for
            // signature keys alone.
            if (signature && m_pMapFile->SignatureKeyExists(n)) {
                ids.push_back(new BaseObjectId(static_cast<unsigned short>(n | 0x220),
                                               IObjectId::SCOPE_PRIVATE, name));
                type = TOKEN_OBJECT_PRIVATE_KEY;
            } else if (!signature && m_pMapFile->ExchangeKeyExists(n)) {
                ids.push_back(new BaseObjectId(static_cast<unsigned short>(n | 0x200),
                                               IObjectId::SCOPE_PRIVATE, name));
                type = TOKEN_OBJECT_PRIVATE_KEY;
            } else if (signature && FindDSKey(*this, *m_pNimbaAPI, n, dsKey)) {
                // The id is the key number from the DS map, not the n of the name.
                ids.push_back(new BaseObjectId(dsKey, IObjectId::SCOPE_DS, name));
                type = TOKEN_OBJECT_PRIVATE_KEY;
            }
            return;
        }
        // Without a map the private DF's listing tells which file carries the name.
        std::vector<NimbaCardAPI::FidAndName_t> files;
        PrivateFID df;
        m_pNimbaAPI->Directory(df, 1, files);
        for (const NimbaCardAPI::FidAndName_t& file : files) {
            // An exact, case-sensitive match: "kss1F" passes KeyNumberOf but does not find a file
            // named "kss1f".
            if (std::string(reinterpret_cast<const char*>(file.name), file.nameLength) == name) {
                ids.push_back(new BaseObjectId(file.id, IObjectId::SCOPE_PRIVATE, name));
                type = TOKEN_OBJECT_PRIVATE_KEY;
                return;
            }
        }
        if (signature && FindDSKey(*this, *m_pNimbaAPI, n, dsKey)) {
            ids.push_back(new BaseObjectId(dsKey, IObjectId::SCOPE_DS, name));
            type = TOKEN_OBJECT_PRIVATE_KEY;
        }
    } else if (prefix == "ksp" || prefix == "kxp") {
        if (!KeyNumberOf(name, n))
            return;
        const bool signature = prefix == "ksp";
        const unsigned short number = static_cast<unsigned short>(n | (signature ? 0x220 : 0x200));
        const std::string keyName = KeyName(signature ? "kss" : "kxs", n);
        // Without a map the id is returned unchecked. "ksp5" is answered with the private key's id
        // 0x225 and the name "kss5".
        if (!withMap ||
            (signature ? m_pMapFile->SignatureKeyExists(n) : m_pMapFile->ExchangeKeyExists(n))) {
            ids.push_back(new BaseObjectId(number, IObjectId::SCOPE_PRIVATE, keyName));
            type = TOKEN_OBJECT_PRIVATE_KEY;
        } else if (signature && FindDSKey(*this, *m_pNimbaAPI, n, dsKey)) {
            // DS key number 5 becomes id 0x8605, reported as a data object under the name that was
            // asked for.
            ids.push_back(new BaseObjectId(static_cast<unsigned short>(0x8600 | dsKey),
                                           IObjectId::SCOPE_DS, name));
            type = TOKEN_OBJECT_DATA;
        }
    } else if (name.size() >= 8 && name.compare(0, 8, "cmapfile") == 0) {
        // The first eight characters decide, so a longer name matches too, and the card is not
        // asked whether the file exists.
        ids.push_back(new BaseObjectId(kMapFileId, IObjectId::SCOPE_KORVEL, name));
        type = TOKEN_OBJECT_DATA;
    }
}
