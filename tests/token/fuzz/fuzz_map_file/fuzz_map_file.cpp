// Hostile container maps: a card's "cmapfile" contents loaded, then edited as the token edits it
// (keys and certificates entered, removed and renamed by the ids and file names that follow),
// the map turned back into bytes after each step.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "NIMBAToken/NIMBACardAPI.h"
#include "services/ckExcept.h"
#include "token/IFID.h"
#include "token/MapFile.h"

namespace {

// NIMBA numbering of a container's files; which certificate files exist is the input's choice.
class FuzzMapFile : public CMapFile {
public:
    FuzzMapFile(ICardAPI& card, uint8_t existing) : CMapFile(card), m_existing(existing) {}
    bool FidExists(const IFID& fid) override
    {
        return (m_existing >> (dynamic_cast<const ShortFID&>(fid).Id() & 7)) & 1;
    }
    IFID* EntryToPathFID(int entry, bool exchange, bool certificate, bool makerScope) override
    {
        return EntryToFID(entry, exchange, certificate, makerScope);
    }
    IFID* EntryToFID(int entry, bool exchange, bool certificate, bool makerScope) override
    {
        return new ShortFID(static_cast<unsigned short>(entry | (exchange ? 0 : 0x20) |
                                                        (certificate ? 0x400 : 0x200) |
                                                        (makerScope ? 0x8000 : 0)));
    }

private:
    uint8_t m_existing;
};

void CheckBytes(const CMapFile& map)
{
    std::vector<unsigned char> out(map.GetSizeInBytes());
    unsigned int length = static_cast<unsigned int>(out.size());
    if (out.empty())
        return;
    map.GetData(out.data(), &length);
    if (length != out.size())
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 8192)
        return 0;
    NimbaCardAPI api(nullptr);
    FuzzMapFile map(api, data[0]);
    // Byte 1: how many bytes of map contents follow (x 8); then the edits.
    const size_t mapLength = std::min<size_t>(size - 2, static_cast<size_t>(data[1]) * 8);
    try {
        map.SetData(data + 2, static_cast<unsigned int>(mapLength));
    } catch (const ckExcept&) {
    }
    size_t pos = 2 + mapLength;
    while (pos + 2 <= size) {
        const uint8_t op = data[pos];
        const size_t n = std::min<size_t>(data[pos + 1] % 48, size - pos - 2);
        std::string text(reinterpret_cast<const char*>(data + pos + 2), n);
        pos += 2 + n;
        CK_ATTRIBUTE a{0, &text[0], text.size()};
        CK_ATTRIBUTE name{0, &text[0], std::min<size_t>(text.size(), 16)};
        try {
            IFID* made = nullptr;
            switch (op % 6) {
            case 0:
                made = map.InsertPrivateKey(&a, op & 0x10, 2048, op & 0x20 ? 1 : 0, op & 0x40);
                break;
            case 1:
                made = map.InsertCertificate(&a, &name, op & 0x10, op & 0x40);
                break;
            case 2:
                map.DeletePrivateKey(&name);
                break;
            case 3:
                map.DeleteCertificate(&name);
                break;
            case 4:
                map.ChangeToNewId(&name, &a);
                break;
            default:
                for (unsigned int i = 0; i < CMapFile::kMaxRecords + 2; ++i)
                    map.EqualToGuid(i, text, op & 0x40);
                break;
            }
            delete made;
        } catch (const CMapFile::ckeObjectNotAddedToMapFile&) {
        } catch (const ckExcept&) {
        }
        // The map grows only up to 30 records.
        if (map.GetSizeInBytes() > CMapFile::kMaxRecords * CMapFile::kRecordSize &&
            map.GetSizeInBytes() > mapLength)
            __builtin_trap();
        CheckBytes(map);
    }
    return 0;
}
