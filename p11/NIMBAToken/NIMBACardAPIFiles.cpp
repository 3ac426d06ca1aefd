// NimbaCardAPI: selection and FCI, directories and transparent files.
#include <algorithm>
#include <cstring>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBACardAPIKinds.h"

using namespace NimbaKinds;

namespace {

const unsigned char kAid[12] = {0xA0, 0x00, 0x00, 0x01, 0x64, 0x4E,
                                0x49, 0x4D, 0x42, 0x41, 0x00, 0x01};
// The backup object files that creation may replace when they exist already.
bool IsBackupFileId(unsigned short id)
{
    // CreateBinary asks this after the card reports an existing file. For any other id the
    // existing file stays and the creation fails.
    return id == 0xD07E || id == 0xDD7E;
}

} // namespace

// The talker is borrowed: the class stores the pointer and does not release it on destruction, so
// it must outlive this object.
NimbaCardAPI::NimbaCardAPI(void* talker) : m_talker(talker) {}

NimbaCardAPI::~NimbaCardAPI() = default;

// Data must hold at least sizeof m_cardData bytes, as no length is passed. With null the earlier
// card data stays, while the key type changes all the same.
void NimbaCardAPI::SetNimbaData(unsigned char keyType, unsigned char* data)
{
    m_userKeyType = keyType;
    if (data != nullptr)
        std::memcpy(m_cardData, data, sizeof m_cardData);
}

// ---- selection ----

void NimbaCardAPI::SelectApplet()
{
    // The reply is received but not used; the buffer just has to be large enough for it, since a
    // reply that does not fit would count as a failed exchange.
    std::vector<unsigned char> reply(1000);
    uint32_t length = static_cast<uint32_t>(reply.size());
    uint16_t sw = 0;
    Keep(NIMBACardSelectApplet(m_talker, kAid, sizeof kAid, reply.data(), &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// The underscored selections make one attempt each. SelectMF, SelectDF and SelectEF wrap them to
// bring back the applet and try again.
void NimbaCardAPI::_SelectMF()
{
    uint16_t sw = 0;
    Keep(NIMBACardSelectFile(m_talker, 0, nullptr, 0, nullptr, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// Sends the path and the tail as one SELECT, so directory and file are chosen in a single command.
// An empty tail selects the directory itself; a null fci means that the FCI is not wanted.
void NimbaCardAPI::SelectByPath(const PathOfShortFID& path, const unsigned char* tail,
                                size_t tailLength, _SelectEFResponseStruct* fci)
{
    std::vector<unsigned char> data = PathBytes(path);
    data.insert(data.end(), tail, tail + tailLength);
    uint16_t sw = 0;
    Keep(
        NIMBACardSelectFile(m_talker, 8, data.data(), static_cast<uint32_t>(data.size()), fci, &sw),
        sw);
    CheckAPDUResults(0x90, 0x00);
}

// Each kind of identifier has its own form of SELECT. One that fits none is refused without a card
// command, so WithAppletReselection sees the clean status it set and does not retry.
void NimbaCardAPI::_SelectDF(IFID& df)
{
    // Tested first, so that whatever counts as the MF gets the SELECT without data instead of one
    // of the forms below.
    if (IsMFPath(df))
        return _SelectMF();
    // SelectByPath checks its own answer, so this branch can leave without reaching the shared
    // check at the end.
    if (const PathOfShortFID* path = As<PathOfShortFID>(df))
        return SelectByPath(*path, nullptr, 0, nullptr);
    uint16_t sw = 0;
    if (const ShortFID* id = As<ShortFID>(df)) {
        // File ids travel high byte first: 0xDD7E is sent as DD 7E.
        const unsigned char data[2] = {static_cast<unsigned char>(id->Id() >> 8),
                                       static_cast<unsigned char>(id->Id())};
        Keep(NIMBACardSelectFile(m_talker, 0, data, 2, nullptr, &sw), sw);
    } else if (const StringFID* name = As<StringFID>(df)) {
        Keep(NIMBACardSelectFile(m_talker, 4, reinterpret_cast<const uint8_t*>(name->Name()),
                                 static_cast<uint32_t>(name->Length()), nullptr, &sw),
             sw);
    } else {
        throw ckeFunctionFailed();
    }
    CheckAPDUResults(0x90, 0x00);
}

// Follows the same choice of SELECT forms as _SelectDF, but asks for the FCI each time. A new kind
// of directory identifier has to be added to both.
void NimbaCardAPI::_GetDFFCI(IFID& df, unsigned short* len, unsigned char* buf)
{
    _SelectEFResponseStruct fci;
    uint16_t sw = 0;
    if (IsMFPath(df)) {
        Keep(NIMBACardSelectFile(m_talker, 0, nullptr, 0, &fci, &sw), sw);
        CheckAPDUResults(0x90, 0x00);
    } else if (const PathOfShortFID* path = As<PathOfShortFID>(df)) {
        SelectByPath(*path, nullptr, 0, &fci);
    } else if (const ShortFID* id = As<ShortFID>(df)) {
        const unsigned char data[2] = {static_cast<unsigned char>(id->Id() >> 8),
                                       static_cast<unsigned char>(id->Id())};
        Keep(NIMBACardSelectFile(m_talker, 0, data, 2, &fci, &sw), sw);
        CheckAPDUResults(0x90, 0x00);
    } else if (const StringFID* name = As<StringFID>(df)) {
        Keep(NIMBACardSelectFile(m_talker, 4, reinterpret_cast<const uint8_t*>(name->Name()),
                                 static_cast<uint32_t>(name->Length()), &fci, &sw),
             sw);
        CheckAPDUResults(0x90, 0x00);
    } else {
        throw ckeFunctionFailed();
    }
    // The copy has no bounds check of its own: FCIWanted has made sure of 64 bytes, so the
    // structure must not grow beyond that. A failed selection has thrown before this point and
    // leaves buf and len as they were.
    std::memcpy(buf, &fci, sizeof fci);
    *len = sizeof fci;
}

// The SELECT data after the path for a file by name: 00 00, the name padded to 16 bytes.
static void NameSelectTail(const NameInNIMBAPathFID& id, unsigned char tail[18])
{
    // The length is checked before the copy because the tail has room for 16 name bytes only. A
    // 3-byte name gives two zero bytes, the name, and 13 zero bytes.
    const StringFID& name = id.Name();
    if (name.Length() > NimbaAnswers::kMaxNameLength)
        throw ckeFunctionFailed();
    std::memset(tail, 0, 18);
    if (name.Length())
        std::memcpy(tail + 2, name.Name(), name.Length());
}

// The single place that turns a file identifier into a SELECT, shared by _SelectEF and _GetEFFCI.
// The record may be null when the FCI is not needed.
void NimbaCardAPI::SelectEFWithRecord(IFID& ef, _SelectEFResponseStruct* record)
{
    uint16_t sw = 0;
    if (const ShortFID* id = As<ShortFID>(ef)) {
        const unsigned char data[2] = {static_cast<unsigned char>(id->Id() >> 8),
                                       static_cast<unsigned char>(id->Id())};
        Keep(NIMBACardSelectFile(m_talker, 0, data, 2, record, &sw), sw);
        CheckAPDUResults(0x90, 0x00);
    } else if (const KOInNIMBAPathFID* ko = As<KOInNIMBAPathFID>(ef)) {
        // A key object is addressed by one byte, sent as 00 and the number: object 5 becomes 00 05
        // after the path.
        const unsigned char tail[2] = {0x00, ko->KeyObject().KeyObject()};
        SelectByPath(ko->Path(), tail, 2, record);
    } else if (const FidInNIMBAPathFID* fid = As<FidInNIMBAPathFID>(ef)) {
        const unsigned short v = fid->FileId().Id();
        const unsigned char tail[2] = {static_cast<unsigned char>(v >> 8),
                                       static_cast<unsigned char>(v)};
        SelectByPath(fid->Path(), tail, 2, record);
    } else if (const NameInNIMBAPathFID* named = As<NameInNIMBAPathFID>(ef)) {
        unsigned char tail[18];
        NameSelectTail(*named, tail);
        SelectByPath(named->Path(), tail, sizeof tail, record);
    } else if (const FidAndNameInNIMBAPathFID* both = As<FidAndNameInNIMBAPathFID>(ef)) {
        // Its DF first, then the file by name when it has one, else by id.
        PathOfShortFID path = both->Path();
        // Uses the form without reselection, because the public caller already wraps the whole
        // sequence: after a refusal it selects the applet and repeats both steps. A failure throws
        // here, so the file is not looked for in whatever directory was current before.
        _SelectDF(path);
        const StringFID& name = both->Name();
        // Both tests count: a name that is present but empty falls back to the id.
        if (name.HasName() && name.Length()) {
            Keep(NIMBACardSelectFile(m_talker, 4, reinterpret_cast<const uint8_t*>(name.Name()),
                                     static_cast<uint32_t>(name.Length()), record, &sw),
                 sw);
        } else {
            const unsigned short v = both->FileId().Id();
            const unsigned char data[2] = {static_cast<unsigned char>(v >> 8),
                                           static_cast<unsigned char>(v)};
            Keep(NIMBACardSelectFile(m_talker, 0, data, 2, record, &sw), sw);
        }
        CheckAPDUResults(0x90, 0x00);
    } else {
        throw ckeFunctionFailed();
    }
}

void NimbaCardAPI::_SelectEF(IFID& ef, bool* flag)
{
    _SelectEFResponseStruct fci;
    // The FCI is requested only when the caller wants the flag. A failed selection throws before
    // the flag is written.
    SelectEFWithRecord(ef, flag ? &fci : nullptr);
    // Key objects made for the protected PIN form carry A0 as their fourteenth security byte.
    if (flag)
        *flag = fci.security[13] == 0xA0;
}

void NimbaCardAPI::_GetEFFCI(IFID& ef, unsigned short* len, unsigned char* buf)
{
    _SelectEFResponseStruct fci;
    SelectEFWithRecord(ef, &fci);
    std::memcpy(buf, &fci, sizeof fci);
    *len = sizeof fci;
}

// Goes through the public GetEFFCI and so has the applet retry. The file stays selected
// afterwards, which ReadBinaryAndGetFileName relies on.
_SelectEFResponseStruct NimbaCardAPI::ReadEFFCI(IFID& ef)
{
    _SelectEFResponseStruct fci;
    unsigned short len = sizeof fci;
    GetEFFCI(ef, &len, reinterpret_cast<unsigned char*>(&fci));
    return fci;
}

// A deactivated directory throws here, since its status 6283 is not the expected 9000.
_SelectEFResponseStruct NimbaCardAPI::ReadDFFCI(IFID& df)
{
    _SelectEFResponseStruct fci;
    unsigned short len = sizeof fci;
    GetDFFCI(df, &len, reinterpret_cast<unsigned char*>(&fci));
    return fci;
}

// ---- directories ----

void NimbaCardAPI::CreateDF(IFID& df, IDFAccessCondition& ac, unsigned short size)
{
    // Both the identifier and the access condition must be of the kinds this card uses. The cast
    // on a pointer gives null for a foreign type, and the refusal comes before the current
    // directory is changed.
    const FidAndNameInNIMBAPathFID* id = As<FidAndNameInNIMBAPathFID>(df);
    NimbaDFAccessCondition* nimba = dynamic_cast<NimbaDFAccessCondition*>(&ac);
    if (id == nullptr || nimba == nullptr)
        throw ckeFunctionFailed();
    PathOfShortFID path = id->Path();
    // The create command names no parent: the new directory goes into the selected one.
    SelectDF(path);
    const StringFID& name = id->Name();
    uint16_t sw = 0;
    Keep(NIMBACardCreateDF(m_talker, id->FileId().Id(), size,
                           reinterpret_cast<const uint8_t*>(name.Name()),
                           static_cast<uint32_t>(name.Length()), nimba->getAC(), &sw),
         sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::ActivateDF(IFID& df)
{
    // The failing selection is the normal course here: a deactivated directory answers 6283.
    // WithAppletReselection does not retry on that status, so it is still in m_lastSW when the
    // handler looks.
    try {
        SelectDF(df);
    } catch (const ckExcept&) {
        // The result is tested as well, because after a failed exchange the status word does not
        // count as the card's answer.
        if (m_lastResult != 0 || m_lastSW != 0x6283)
            throw;
        // The command carries no identifier, so no other selection may come between the one above
        // and this call.
        ActivateCurrentDF();
        return;
    }
    // The selection worked: the DF is active already.
    throw ckeFunctionFailed();
}

void NimbaCardAPI::DeactivateDF(IFID& df)
{
    // Deactivating a directory twice fails: the second time this selection already throws, on
    // status 6283.
    SelectDF(df);
    uint16_t sw = 0;
    Keep(NIMBACardDeactivate(m_talker, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::ActivateCurrentDF()
{
    uint16_t sw = 0;
    Keep(NIMBACardActivate(m_talker, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// True only for the status 6283. Every other failure, such as a missing directory or a lost card,
// also gives false, so false does not prove that the directory is active. The call changes the
// current selection.
bool NimbaCardAPI::IsDeactivated(IFID& df)
{
    try {
        SelectDF(df);
    } catch (const ckExcept&) {
        return m_lastResult == 0 && m_lastSW == 0x6283;
    }
    return false;
}

void NimbaCardAPI::Directory(IFID& df, unsigned char listType, std::vector<FidAndName_t>& out)
{
    // The list is cleared after the selection, so a failure here leaves the caller's old entries,
    // while a later one leaves the list empty.
    SelectDF(df);
    out.clear();
    std::vector<unsigned char> answer(10000);
    uint32_t length = static_cast<uint32_t>(answer.size());
    uint16_t sw = 0;
    Keep(NIMBACardListFiles(m_talker, listType, answer.data(), &length, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    // The reported length is clamped to the buffer before parsing, so the parser stays within the
    // 10000 bytes.
    const std::vector<NimbaAnswers::DirectoryEntry> entries =
        NimbaAnswers::ParseDirectory(answer.data(), std::min<size_t>(length, answer.size()));
    out.reserve(entries.size());
    for (const NimbaAnswers::DirectoryEntry& e : entries) {
        FidAndName_t entry;
        entry.id = e.id;
        entry.nameLength = e.nameLength;
        // The name is copied without a terminator; readers have to go by nameLength.
        std::memcpy(entry.name, e.name, e.nameLength);
        out.push_back(entry);
    }
}

void NimbaCardAPI::DeleteFile(IFID& id)
{
    uint16_t sw = 0;
    // Names and paths are taken as directories, every other kind as a file. A plain short id is
    // therefore deleted as a file, although _SelectDF would accept one too. The delete commands
    // act on the current selection, so a failed selection has to throw before them.
    if (As<StringFID>(id) || As<PathOfShortFID>(id)) {
        SelectDF(id);
        Keep(NIMBACardDeleteDF(m_talker, &sw), sw);
    } else {
        SelectEF(id, nullptr);
        Keep(NIMBACardDeleteFile(m_talker, &sw), sw);
    }
    CheckAPDUResults(0x90, 0x00);
}

// ---- transparent files ----

void NimbaCardAPI::CreateBinary(IFID& ef, unsigned short size, IEFAccessCondition& ac)
{
    NimbaEFAccessCondition* nimba = dynamic_cast<NimbaEFAccessCondition*>(&ac);
    const FidAndNameInNIMBAPathFID* both = As<FidAndNameInNIMBAPathFID>(ef);
    const FidInNIMBAPathFID* fid = As<FidInNIMBAPathFID>(ef);
    // Only identifiers with both a path and a file id will do: the path says where to create, the
    // id what. All of this is settled before the first card command.
    if (nimba == nullptr || (both == nullptr && fid == nullptr))
        throw ckeFunctionFailed();
    PathOfShortFID path = both ? both->Path() : fid->Path();
    const unsigned short fileId = both ? both->FileId().Id() : fid->FileId().Id();
    const uint8_t* name = nullptr;
    uint32_t nameLength = 0;
    // Without a name the pointer stays null and the length 0, and the file is created with its id
    // alone.
    if (both && both->Name().HasName()) {
        name = reinterpret_cast<const uint8_t*>(both->Name().Name());
        nameLength = static_cast<uint32_t>(both->Name().Length());
    }
    SelectDF(path);
    uint16_t sw = 0;
    Keep(NIMBACardCreateBinary(m_talker, fileId, size, name, nameLength, nimba->getAC(), &sw), sw);
    // Status 6A89 means that the file exists already. For ids outside the backup pair the status
    // stays as it is, and the check at the end turns it into an error.
    if (m_lastResult == 0 && m_lastSW == 0x6A89 && IsBackupFileId(fileId)) {
        // A backup file left from before: replaced by a new one.
        ShortFID old(fileId);
        // The short id is looked up in the directory selected above, the one where the creation
        // was refused. The old file has to go first because its id is taken; if the second
        // creation fails, the old content is gone.
        SelectEF(old, nullptr);
        Keep(NIMBACardDeleteFile(m_talker, &sw), sw);
        CheckAPDUResults(0x90, 0x00);
        Keep(NIMBACardCreateBinary(m_talker, fileId, size, name, nameLength, nimba->getAC(), &sw),
             sw);
    }
    CheckAPDUResults(0x90, 0x00);
}

void NimbaCardAPI::ReadBinary(IFID& ef, unsigned short offset, unsigned short* len,
                              unsigned char* buf)
{
    // Narrower than SelectEF, which accepts more kinds: a file is read by path with a name or an
    // id, and anything else is refused before the card is asked.
    if (!As<NameInNIMBAPathFID>(ef) && !As<FidInNIMBAPathFID>(ef))
        throw ckeFunctionFailed();
    if (buf == nullptr)
        throw ckeFunctionFailed();
    if (len == nullptr || *len == 0)
        throw ckeArgumentsBad();
    SelectEF(ef, nullptr);
    // Starts as the room in the buffer and comes back as the count received. Fewer bytes than
    // asked for are no error, so the caller must look at *len afterwards.
    uint32_t got = *len;
    uint16_t sw = 0;
    Keep(NIMBACardReadBinary(m_talker, offset, *len, 0, buf, &got, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    *len = static_cast<unsigned short>(std::min<uint32_t>(got, *len));
}

void NimbaCardAPI::ReadBinaryAndGetFileName(IFID& ef, unsigned short offset, unsigned short* len,
                                            unsigned char* buf, unsigned char* name,
                                            unsigned int* nameLen)
{
    if (!As<NameInNIMBAPathFID>(ef) && !As<FidInNIMBAPathFID>(ef))
        throw ckeFunctionFailed();
    if (buf == nullptr)
        throw ckeFunctionFailed();
    if (name == nullptr || nameLen == nullptr || len == nullptr || *len == 0)
        throw ckeArgumentsBad();
    // The name comes first: if its buffer is too small, this throws before any content is read,
    // with the needed size in nameLen.
    GetFileName(ef, name, nameLen);
    // The FCI selection selected the file as well.
    uint32_t got = *len;
    uint16_t sw = 0;
    Keep(NIMBACardReadBinary(m_talker, offset, *len, 0, buf, &got, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
    *len = static_cast<unsigned short>(std::min<uint32_t>(got, *len));
}

// The length is not compared with the file's size here; the card's answer decides whether the
// write is accepted.
void NimbaCardAPI::WriteBinary(IFID& ef, unsigned short offset, unsigned short len,
                               const unsigned char* data)
{
    SelectEF(ef, nullptr);
    uint16_t sw = 0;
    Keep(NIMBACardUpdateBinary(m_talker, offset, 0, data, len, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// The last parameter is ignored, so both of its values do the same as WriteBinary.
void NimbaCardAPI::UpdateBinary(IFID& ef, unsigned short offset, unsigned short len,
                                const unsigned char* data, bool)
{
    WriteBinary(ef, offset, len, data);
}

void NimbaCardAPI::UpdateBinaryAtomically(IFID& ef, unsigned short offset, unsigned short len,
                                          const unsigned char* data)
{
    SelectEF(ef, nullptr);
    uint16_t sw = 0;
    // One command takes the length both ahead of the offset and with the data, so resizing and
    // writing are not separate steps here as creation and update are in WriteHPKC.
    Keep(NIMBACardReallocateBinaryFile(m_talker, 0, 3, len, offset, data, len, &sw), sw);
    CheckAPDUResults(0x90, 0x00);
}

// Each call costs a selection on the card and leaves the file selected; the size is not cached.
unsigned short NimbaCardAPI::GetFileSize(IFID& ef)
{
    return ReadEFFCI(ef).fileSize;
}

void NimbaCardAPI::GetFileName(IFID& ef, unsigned char* name, unsigned int* nameLen)
{
    if (name == nullptr || nameLen == nullptr)
        throw ckeArgumentsBad();
    const _SelectEFResponseStruct fci = ReadEFFCI(ef);
    // The length comes from the card, so it is limited to the size of the array before it is used
    // for the copy.
    const unsigned int length = std::min<unsigned int>(fci.dfNameLength, sizeof fci.dfName);
    // A short buffer is not filled in part: the caller gets the needed length and can call again.
    // A null name is an error, not a way to ask for the size.
    if (*nameLen < length) {
        *nameLen = length;
        throw ckeBufferTooSmall();
    }
    // The name is written without a terminator, and a file without one gives length 0.
    std::memcpy(name, fci.dfName, length);
    *nameLen = length;
}
