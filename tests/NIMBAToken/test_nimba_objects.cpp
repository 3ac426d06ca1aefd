// Objects and card files of the NIMBA token: the key object of a key file, the generated file
// names, the backup file by working-file type, the container map's file ids and the listing of a
// DF that holds backup and foreign files besides the object files.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "AdminFileDoubles.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAObjectFiles.h"

namespace {

TEST(NimbaKeyObject, OfKeyFiles)
{
    const struct {
        unsigned short fileId;
        unsigned short keyObject;
    } cases[] = {
        {0x0203, 0x44},                 // private exchange key: k | 0x40
        {0x0263, 0x24},                 // bits 5 and 6: k | 0x20
        {0x0243, 0x04},                 // bit 6 only: k
        {0x0223, 0x64},                 // bit 5 only (signature): k | 0x60
        {0x0105, 0x86},                 // public key: k | 0x80
        {0x031F, 0xE0},                 // secret key, index 31: k | 0xC0
        {0x0300, 0xC1}, {0x0400, 0x00}, // certificates, data objects and others have none
        {0x0601, 0x00}, {0x867F, 0x00}, {0xD07E, 0x00},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NimbaKeyObjectOfKeyFile(c.fileId), c.keyObject) << std::hex << c.fileId;
}

TEST(NimbaObjectFileName, GeneratedForKeysAndCertificatesOnly)
{
    const struct {
        unsigned short fileId;
        const char* name;
    } cases[] = {
        {0x0221, "kss1"},  {0x0201, "kxs1"},  {0x023A, "kss1a"}, {0x0210, "kxs10"},
        {0x0401, "kxc01"}, {0x0421, "ksc01"}, {0x043F, "ksc1f"}, {0x0241, ""},
        {0x0441, ""},      {0x0101, ""},      {0x0301, ""},      {0x0601, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NimbaObjectFileName(c.fileId), c.name) << std::hex << c.fileId;
}

TEST(NimbaBackupFile, ByWorkingFileType)
{
    for (unsigned int type : {3u, 5u})
        EXPECT_EQ(NimbaBackupFileId(type), 0xDD7E) << type;
    for (unsigned int type : {0u, 1u, 2u, 4u, 6u})
        EXPECT_EQ(NimbaBackupFileId(type), 0xD07E) << type;
}

class NimbaObjectFiles : public TokenFilesOnSimulator {
protected:
    CNimbaMapFile map{api};
    CHashFile hashes{token, api, counter, block, 22, 128, IObjectId::SCOPE_PUBLIC, 1};
    TestAdminToken adminToken{&map, &hashes};
    CNimbaAdminFile data{adminToken, api, counter, block, TOKEN_OBJECT_DATA};
    CNimbaAdminFile privateKeys{adminToken, api, counter, block, TOKEN_OBJECT_PRIVATE_KEY};
};

TEST_F(NimbaObjectFiles, MapEntriesBecomeFileIds)
{
    const struct {
        int entry;
        bool exchange, certificate, maker;
        unsigned short fileId;
    } cases[] = {
        {0x1A, false, false, false, 0x023A},
        {0x1A, true, false, false, 0x021A},
        {0x03, false, true, false, 0x0423},
        {0x03, true, true, true, 0x8403},
    };
    for (const auto& c : cases) {
        std::unique_ptr<IFID> id(map.EntryToFID(c.entry, c.exchange, c.certificate, c.maker));
        EXPECT_TRUE(*id == ShortFID(c.fileId)) << std::hex << c.fileId;
        std::unique_ptr<IFID> path(map.EntryToPathFID(c.entry, c.exchange, c.certificate, c.maker));
        EXPECT_TRUE(*path == FidInNIMBAPathFID(PublicFID(), c.fileId)) << std::hex << c.fileId;
    }
}

TEST_F(NimbaObjectFiles, ListingSkipsBackupAndForeignFiles)
{
    PutObjectFile({0x3000, 0x3001}, 0x0640, Bytes(20, 1), 64, "data-64");
    PutObjectFile({0x3000, 0x3001}, 0xD07E, Bytes(20, 2)); // backup of an interrupted update
    PutObjectFile({0x3000, 0x3001}, 0xDD7E, Bytes(20, 3));
    PutObjectFile({0x3000, 0x3001}, 0x5A03, Bytes(20, 4)); // a file of no object type
    PutObjectFile({0x3000, 0x3001}, 0x0001, Bytes(20, 5));
    PutObjectFile({0x3000, 0x3002}, 0x0241, Bytes(20, 6), 64, "kss1");
    PutObjectFile({0x3000, 0x3002}, 0xDD7E, Bytes(20, 7));

    ASSERT_NO_THROW(data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC));
    const auto& list = *data.GetFileContents(IObjectId::SCOPE_PUBLIC);
    ASSERT_TRUE(list[64]);
    EXPECT_EQ(Number(list[64].get()), 0x0640);
    EXPECT_EQ(FileName(list[64].get()), "data-64");
    ASSERT_TRUE(list[127]);
    EXPECT_EQ(Number(list[127].get()), 0x867F); // the container map of the card profile
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& p) { return p != nullptr; }), 2);

    // The private DF is listed into the private block; its backup file is skipped too.
    ASSERT_NO_THROW(privateKeys.ReadFileContentsNoLocks(IObjectId::SCOPE_PRIVATE));
    const ObjectInfo& key = block.m_privateDF[TOKEN_OBJECT_PRIVATE_KEY]->m_ids[0x41];
    EXPECT_EQ(key.m_fid, 0x0241);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.m_name), key.m_nameLen), "kss1");
    for (TokenObjectType_t t : {TOKEN_OBJECT_PUBLIC_KEY, TOKEN_OBJECT_SECRET_KEY,
                                TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_DATA}) {
        for (const ObjectInfo& slot : block.m_privateDF[t]->m_ids)
            EXPECT_EQ(slot.m_fid, 0) << std::hex << t;
    }
}

} // namespace
