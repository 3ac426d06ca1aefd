// The NIMBA card API on files and directories over the simulated card: selection and FCI,
// transparent files, the host's record files, DFs and their activation, directory lists, data
// objects, access conditions and card information.
#include "CardApiFixture.h"

#include <cstring>
#include <functional>

namespace {

// The card's bytes of an EF (its content is its size).
const Bytes& Content(cardsim::CardSim& card, std::initializer_list<uint16_t> path)
{
    // The path starts below the MF, so 3F00 is not part of it. For example {0x3000, 0x3001,
    // 0x5A01} takes three child steps from the root. The reference returned below points into the
    // live card model, so a test that needs the old bytes after a further command must copy them
    // first.
    const cardsim::Node* n = &card.model().mf();
    for (uint16_t id : path)
        n = n->child(id);
    EXPECT_NE(n, nullptr);
    return n->data;
}

NimbaEFAccessCondition Free()
{
    // The tests that use this condition create, write and read their files without calling
    // VerifyUser or VerifySO first. A stricter value here would break them at the first write and
    // not in the check they are about.
    return NimbaEFAccessCondition(1, 1, 0);
}

TEST_F(CardApiOnSimulator, FciLengthRulesAndTheSelectionByName)
{
    NameInNIMBAPathFID cardcf(MDFID(), "cardcf");
    unsigned short len = 0;
    talker.clearWire();
    // A null buffer turns the call into a length query. The 64 is known to the host without asking
    // the card, which is why the wire must still be empty afterwards.
    api.GetEFFCI(cardcf, &len, nullptr); // length query: nothing sent
    EXPECT_EQ(len, 64);
    EXPECT_TRUE(talker.wire().empty());
    unsigned char fci[64];
    // One byte less than the FCI needs. The call must fail and still raise len from 63 to 64, so
    // that a caller can allocate and call again.
    len = 63;
    EXPECT_EQ(CodeOf([&] { api.GetEFFCI(cardcf, &len, fci); }), ckeBufferTooSmall::kCode);
    EXPECT_EQ(len, 64);
    EXPECT_EQ(CodeOf([&] { api.GetEFFCI(cardcf, nullptr, fci); }), ckeArgumentsBad::kCode);
    EXPECT_TRUE(talker.wire().empty());

    // The wire has been empty up to here, so the single SELECT counted below belongs to this one
    // call.
    len = sizeof fci;
    api.GetEFFCI(cardcf, &len, fci);
    ASSERT_EQ(Sent(0xA4).size(), 1u);
    // The command is laid out as four header bytes, the length byte at index 4, and the data from
    // index 5. The length 0x18 is 24: the path 3F00 3000 3003 filled with zeros to 8 bytes, then
    // the name "cardcf" (6 bytes) filled with zeros to 16. That is why the compared range ends at
    // 5 + 24 = 29.
    const Bytes select = Sent(0xA4)[0];
    EXPECT_EQ(Bytes(select.begin(), select.begin() + 3), hexBytes("80 A4 08"));
    EXPECT_EQ(select[4], 0x18);
    EXPECT_EQ(Bytes(select.begin() + 5, select.begin() + 29),
              hexBytes("3F 00 30 00 30 03 00 00 63 61 72 64 63 66 00 00 00 00 00 00 00 00 00 00"));
    const _SelectEFResponseStruct* r = reinterpret_cast<const _SelectEFResponseStruct*>(fci);
    EXPECT_EQ(r->fileSize, 8);
    EXPECT_EQ(r->fileId, 0x4001);
    EXPECT_EQ(api.GetFileSize(cardcf), 8);

    // Names longer than the 16 bytes of the SELECT data are refused before anything is sent.
    NameInNIMBAPathFID longName(MDFID(), "a-name-of-17-byte");
    // The calls above have sent commands, so the wire is cleared to show that the refusal comes
    // from the host alone. The name has 17 characters, one more than the field can hold.
    talker.clearWire();
    EXPECT_EQ(CodeOf([&] { api.SelectEF(longName, nullptr); }), ckeFunctionFailed::kCode);
    EXPECT_TRUE(talker.wire().empty());

    // The EF flag: the fourteenth security byte of the FCI is A0 only for key objects so made.
    bool flag = true;
    // The flag was set to true beforehand, so the false checked below can only come from SelectEF
    // writing it.
    api.SelectEF(cardcf, &flag);
    EXPECT_FALSE(flag);
}

TEST_F(CardApiOnSimulator, TransparentFilesCreateWriteReadAndReplaceInOneCommand)
{
    NimbaEFAccessCondition ac = Free();
    FidAndNameInNIMBAPathFID create(PublicFID(), 0x5A01, "notes");
    api.CreateBinary(create, 16, ac);
    FidInNIMBAPathFID file(PublicFID(), 0x5A01);
    const Bytes text = hexBytes("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
    api.WriteBinary(file, 0, 16, text.data());
    unsigned char buf[32] = {};
    unsigned short len = 10;
    // The read starts at offset 4 for 10 bytes, so it must return 05 to 0E. That shows that the
    // offset is applied to the file and that len carries the wanted count in and the read count
    // out.
    api.ReadBinary(file, 4, &len, buf);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(Bytes(buf, buf + 10), Bytes(text.begin() + 4, text.begin() + 14));

    unsigned char name[16];
    // The name "notes" needs 5 bytes and the buffer is declared one shorter. The refusal must
    // report 5 in nameLen, the same pattern as the length rule of GetEFFCI.
    unsigned int nameLen = 4;
    len = 16;
    EXPECT_EQ(CodeOf([&] { api.ReadBinaryAndGetFileName(file, 0, &len, buf, name, &nameLen); }),
              ckeBufferTooSmall::kCode);
    EXPECT_EQ(nameLen, 5u);
    nameLen = sizeof name;
    // The length len is not set again after the refused call, so the full match with the 16 bytes
    // of text also needs that call not to have shortened it.
    api.ReadBinaryAndGetFileName(file, 0, &len, buf, name, &nameLen);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), nameLen), "notes");
    EXPECT_EQ(Bytes(buf, buf + len), text);

    // One command resizes the file and writes it.
    const Bytes shorter = hexBytes("AA BB CC");
    // The file shrinks from 16 bytes to 3. The comparison takes the card's whole content, so a
    // write that changed only the first three bytes and left the old tail would fail it.
    api.UpdateBinaryAtomically(file, 0, 3, shorter.data());
    EXPECT_EQ(Content(card, {0x3000, 0x3001, 0x5A01}), shorter);
    EXPECT_EQ(Sent(0x32).size(), 1u);

    // Kinds that name no file in a DF are refused.
    ShortFID bare(0x5A01);
    // The buffer and the length are good here, so the identifier is the only reason for the
    // refusal. The next line does the reverse: a good identifier with a null buffer, which gives
    // the same code.
    EXPECT_EQ(CodeOf([&] { api.ReadBinary(bare, 0, &len, buf); }), ckeFunctionFailed::kCode);
    EXPECT_EQ(CodeOf([&] { api.ReadBinary(file, 0, &len, nullptr); }), ckeFunctionFailed::kCode);
}

TEST_F(CardApiOnSimulator, AnExistingBackupFileIsReplacedAnyOtherExistingFileIsAnError)
{
    NimbaEFAccessCondition ac = Free();
    // The identifier 0xD07E is what selects the replacing behaviour; nothing else in the calls
    // differs from the 0x5A01 case further down. A null name creates the file without one.
    FidAndNameInNIMBAPathFID backup(PublicFID(), 0xD07E, nullptr);
    api.CreateBinary(backup, 4, ac);
    const Bytes old = hexBytes("11 22 33 44");
    FidInNIMBAPathFID backupFile(PublicFID(), 0xD07E);
    api.WriteBinary(backupFile, 0, 4, old.data());
    api.CreateBinary(backup, 6, ac); // exists: deleted and made again
    // Six zero bytes show both effects at once: the size is the new one, and 11 22 33 44 did not
    // survive. If the old file had been kept, four bytes would come back.
    EXPECT_EQ(Content(card, {0x3000, 0x3001, 0xD07E}), Bytes(6, 0));

    FidAndNameInNIMBAPathFID other(PublicFID(), 0x5A01, nullptr);
    api.CreateBinary(other, 4, ac);
    // The second creation of 0x5A01 is refused by the card, so it ends as a device error, and the
    // card's own answer 6A89 stays readable through LastStatusWord.
    EXPECT_EQ(CodeOf([&] { api.CreateBinary(other, 4, ac); }), ckeDeviceError::kCode);
    EXPECT_EQ(api.LastStatusWord(), 0x6A89);

    // Identifiers that name no file to create.
    ShortFID bare(0x5A02);
    EXPECT_EQ(CodeOf([&] { api.CreateBinary(bare, 4, ac); }), ckeFunctionFailed::kCode);
}

// The record files of the host: a 6-byte header (record size, append position, count) over a
// transparent file.
class RecordFiles : public CardApiOnSimulator {
protected:
    // Two identifiers for one file. Creation needs the kind that has both id and name, while the
    // path kind below is enough for the reads and writes of the tests.
    FidAndNameInNIMBAPathFID created{PublicFID(), 0xB000, nullptr};
    FidInNIMBAPathFID file{PublicFID(), 0xB000};

    void SetUp() override
    {
        CardApiOnSimulator::SetUp();
        NimbaEFAccessCondition ac = Free();
        api.CreateRecord(created, 2816, 22, ac); // 2822 bytes: 128 records of 22
    }
    Bytes Header()
    {
        // The two calls give iterators into the same vector only because Content returns a
        // reference. If it returned a copy, the range would start in one vector and end in
        // another.
        return Bytes(Content(card, {0x3000, 0x3001, 0xB000}).begin(),
                     Content(card, {0x3000, 0x3001, 0xB000}).begin() + 6);
    }
    Bytes Record(int n)
    {
        // Record n begins after the 6-byte header at 6 + n * 22. Record 5, for example, takes the
        // bytes 116 to 137.
        const Bytes& c = Content(card, {0x3000, 0x3001, 0xB000});
        return Bytes(c.begin() + 6 + n * 22, c.begin() + 6 + (n + 1) * 22);
    }
    void SetHeader(const char* hex)
    {
        // This writes the header through the ordinary binary write and leaves the records alone.
        // It lets a test set a position or count that would otherwise take many appends.
        const Bytes h = hexBytes(hex);
        api.WriteBinary(file, 0, 6, h.data());
    }
};

TEST_F(RecordFiles, CapacityCyclicAppendAndTheCountRule)
{
    EXPECT_EQ(api.GetFileSize(file), 2822);
    // The header holds three big-endian 16-bit numbers: record size 0x0016 = 22, append position 0
    // and count 0. With a count of 0 even record 0 is refused below, although the file has space
    // for 128.
    EXPECT_EQ(Header(), hexBytes("00 16 00 00 00 00"));
    unsigned char buf[22];
    unsigned short len = sizeof buf;
    EXPECT_EQ(CodeOf([&] { api.ReadRecord(file, 0, false, &len, buf); }),
              ckeFunctionFailed::kCode); // count 0

    const Bytes a(22, 0xA1), b(22, 0xB2), c(22, 0xC3);
    // The steps share one file and each expected header builds on the step before, so they can't
    // be reordered or run alone. The text in what names the step when a comparison fails.
    struct Step {
        const char* what;
        std::function<void()> run;
        const char* header;
    };
    // Position and count move separately. The first append gives 1 and 1. Updating record 5 lifts
    // the count to 5 + 1 = 6 and leaves the position at 1. The next append therefore fills record
    // 1, moving the position to 2 while the count stays 6. Updating record 127 gives the count
    // 0x80 = 128, the capacity.
    const Step steps[] = {
        {"append to a fresh file", [&] { api.AppendRecord(file, 22, a.data(), false); },
         "00 16 00 01 00 01"},
        {"update a counted record: the count stays",
         [&] { api.UpdateRecord(file, 0, 22, b.data(), false); }, "00 16 00 01 00 01"},
        {"update it again: the count still stays",
         [&] { api.UpdateRecord(file, 0, 22, b.data(), false); }, "00 16 00 01 00 01"},
        {"update record 5: records up to it count",
         [&] { api.UpdateRecord(file, 5, 22, c.data(), false); }, "00 16 00 01 00 06"},
        {"append after an update keeps the higher count",
         [&] { api.AppendRecord(file, 22, a.data(), false); }, "00 16 00 02 00 06"},
        {"the last record raises the count to the capacity",
         [&] { api.UpdateRecord(file, 127, 22, c.data(), false); }, "00 16 00 02 00 80"},
        {"append at the position past the end writes record 0",
         [&] {
             // The position is set to 0x80 = 128 by hand in place of 126 further appends. It
             // equals the capacity, so the append wraps to record 0, leaves the position at 1 and
             // keeps the count at 128.
             SetHeader("00 16 00 80 00 80");
             api.AppendRecord(file, 22, c.data(), false);
         },
         "00 16 00 01 00 80"},
    };
    for (const Step& s : steps) {
        s.run();
        EXPECT_EQ(hexString(Header()), hexString(hexBytes(s.header))) << s.what;
    }
    // Record 0 was written by the first append, by both updates and last by the wrapped append, so
    // it holds c. Record 1 holds a from the second append, which shows that the update of record 5
    // did not move the append position.
    EXPECT_EQ(Record(0), c);
    EXPECT_EQ(Record(1), a);
    EXPECT_EQ(Record(5), c);

    len = sizeof buf;
    api.ReadRecord(file, 5, false, &len, buf);
    EXPECT_EQ(Bytes(buf, buf + len), c);
    // The identifier the file was made with names it as well.
    len = sizeof buf;
    api.ReadRecord(created, 1, false, &len, buf);
    EXPECT_EQ(Bytes(buf, buf + len), a);
    // Beyond the file's records, and records longer than the record size.
    EXPECT_EQ(CodeOf([&] { api.UpdateRecord(file, 128, 22, c.data(), false); }),
              ckeFunctionFailed::kCode);
    // One byte more than the record size of 22. The refusal has its own code, unlike the record
    // number 128 above, which fails as a general error.
    const Bytes longer(23, 0xEE);
    EXPECT_EQ(CodeOf([&] { api.AppendRecord(file, 23, longer.data(), false); }),
              ckeDataLenRange::kCode);
    EXPECT_EQ(CodeOf([&] { api.WriteRecord(file, 0, 22, a.data()); }),
              ckeFunctionNotSupported::kCode);
    EXPECT_EQ(CodeOf([&] { api.AppendTLVRecord(file, 22, a.data()); }),
              ckeFunctionNotSupported::kCode);
}

TEST_F(RecordFiles, ReadsStopAtTheCountAndShortOrBrokenFilesAreRefused)
{
    // No record has been written, yet three become readable: the reads go by the count in the
    // header and not by the content.
    SetHeader("00 16 00 03 00 03");
    unsigned char buf[22];
    for (unsigned char n : {0, 1, 2}) {
        unsigned short len = sizeof buf;
        EXPECT_EQ(CodeOf([&] { api.ReadRecord(file, n, false, &len, buf); }), 0u);
    }
    unsigned short len = sizeof buf;
    // The count is 3, so record 3 is the first one refused, even though its bytes lie well inside
    // the file.
    EXPECT_EQ(CodeOf([&] { api.ReadRecord(file, 3, false, &len, buf); }), ckeFunctionFailed::kCode);
    // A record size of 0 in the header has no records (no division by it).
    SetHeader("00 00 00 03 00 03");
    EXPECT_EQ(CodeOf([&] { api.ReadRecord(file, 0, false, &len, buf); }), ckeFunctionFailed::kCode);

    NimbaEFAccessCondition ac = Free();
    FidAndNameInNIMBAPathFID small(PublicFID(), 0xB001, nullptr);
    // Five bytes can't hold the 6-byte header, so the read must be refused before any record is
    // computed from it.
    api.CreateBinary(small, 5, ac);
    FidInNIMBAPathFID smallFile(PublicFID(), 0xB001);
    EXPECT_EQ(CodeOf([&] { api.ReadRecord(smallFile, 0, false, &len, buf); }),
              ckeFunctionFailed::kCode);
    // Record files need the identifier with id and name; the file stays created.
    FidInNIMBAPathFID plain(PublicFID(), 0xB002);
    EXPECT_EQ(CodeOf([&] { api.CreateRecord(plain, 44, 22, ac); }), ckeFunctionFailed::kCode);
    // The file exists already, but the code is the argument error and not the device error of a
    // duplicate creation. A record size of 0 has to be caught on its own.
    EXPECT_EQ(CodeOf([&] { api.CreateRecord(created, 44, 0, ac); }), ckeArgumentsBad::kCode);
}

TEST_F(CardApiOnSimulator, DirectoriesCreateListDeactivateActivateAndDelete)
{
    NimbaDFAccessCondition ac(5, 1, false, 0);
    FidAndNameInNIMBAPathFID sub(PublicFID(), 0x3101, "SUB");
    api.CreateDF(sub, ac, 200);
    PathOfShortFID path{0x3F00, 0x3000, 0x3001, 0x3101};
    EXPECT_FALSE(api.IsDeactivated(path));
    EXPECT_EQ(CodeOf([&] { api.ActivateDF(path); }), ckeFunctionFailed::kCode); // active
    api.DeactivateDF(path);
    EXPECT_TRUE(api.IsDeactivated(path));
    talker.clearWire();
    api.ActivateDF(path);
    EXPECT_EQ(Sent(0x44).size(), 1u);
    EXPECT_FALSE(api.IsDeactivated(path));
    PathOfShortFID missing{0x3F00, 0x3000, 0x3001, 0x3999};
    // A DF that does not exist counts as not deactivated and raises no error, so a false answer
    // does not prove that the DF is there.
    EXPECT_FALSE(api.IsDeactivated(missing));

    // Only the identifier with id and name creates.
    EXPECT_EQ(CodeOf([&] { api.CreateDF(path, ac, 200); }), ckeFunctionFailed::kCode);

    NimbaEFAccessCondition free = Free();
    FidAndNameInNIMBAPathFID named(PublicFID(), 0x5A03, "some-file");
    api.CreateBinary(named, 4, free);
    FidAndNameInNIMBAPathFID noName(PublicFID(), 0x5A04, nullptr);
    api.CreateBinary(noName, 4, free);
    std::vector<NimbaCardAPI::FidAndName_t> list;
    PublicFID pub;
    // The sub-DF 3101 created above is not in the result, so with the argument 1 this listing
    // gives the files alone. The first entry, cmapfile, is on the card before the test starts; the
    // other two are made here.
    api.Directory(pub, 1, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, 0x867F);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list[0].name), list[0].nameLength), "cmapfile");
    EXPECT_EQ(list[1].id, 0x5A03);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list[1].name), list[1].nameLength), "some-file");
    EXPECT_EQ(list[2].id, 0x5A04);
    EXPECT_EQ(list[2].nameLength, 0);

    // A failed listing leaves the list empty.
    card.injectStatus(0x30, 1, 0x6A86);
    // The list still holds the three entries of the successful call, so finding it empty
    // afterwards shows that Directory clears it on failure too.
    EXPECT_EQ(CodeOf([&] { api.Directory(pub, 1, list); }), ckeDeviceError::kCode);
    EXPECT_TRUE(list.empty());

    FidInNIMBAPathFID file(PublicFID(), 0x5A03);
    api.DeleteFile(file);
    // The same call removes a file and a whole DF. Both are then looked up in the card model,
    // where a missing child is null.
    api.DeleteFile(path);
    const cardsim::Node* publicDF = card.model().mf().child(0x3000)->child(0x3001);
    EXPECT_EQ(publicDF->child(0x5A03), nullptr);
    EXPECT_EQ(publicDF->child(0x3101), nullptr);
}

TEST_F(CardApiOnSimulator, DataObjectsOnlyOfTheMasterFile)
{
    const Bytes value = hexBytes("DE AD BE EF");
    MFFID mf;
    api.PutData(mf, 0x05, 4, value.data());
    unsigned char buf[8];
    // The stored object has 4 bytes and the caller offers 2. The call fails and puts 4 in the
    // length.
    unsigned short len = 2;
    EXPECT_EQ(CodeOf([&] { api.GetData(mf, 0x05, &len, buf); }), ckeBufferTooSmall::kCode);
    EXPECT_EQ(len, 4);
    len = sizeof buf;
    NIMBAMFFID mfPath; // the MF's path names it as well
    api.GetData(mfPath, 0x05, &len, buf);
    EXPECT_EQ(Bytes(buf, buf + len), value);

    // Any other identifier: refused, not a silent success.
    P11FID p11;
    // The wire is cleared once for the three refusals that follow, so the final check covers the
    // wrong identifier for reading, the wrong identifier for writing and the missing length
    // together.
    talker.clearWire();
    EXPECT_EQ(CodeOf([&] { api.GetData(p11, 0x05, &len, buf); }), ckeFunctionNotSupported::kCode);
    EXPECT_EQ(CodeOf([&] { api.PutData(p11, 0x05, 4, value.data()); }),
              ckeFunctionNotSupported::kCode);
    EXPECT_EQ(CodeOf([&] { api.GetData(mf, 0x05, nullptr, buf); }), ckeArgumentsBad::kCode);
    EXPECT_TRUE(talker.wire().empty());

    // A data object is a transparent file with the EF face of the condition.
    NimbaEFAccessCondition ac = Free();
    FidAndNameInNIMBAPathFID dataObject(PublicFID(), 0x5A05, nullptr);
    api.CreateDO(dataObject, 12, ac);
    EXPECT_EQ(Content(card, {0x3000, 0x3001, 0x5A05}).size(), 12u);
}

TEST_F(CardApiOnSimulator, AccessConditionsAndCardInformation)
{
    NimbaEFAccessCondition free = Free();
    FidAndNameInNIMBAPathFID create(PublicFID(), 0x5A06, nullptr);
    api.CreateBinary(create, 4, free);
    FidInNIMBAPathFID file(PublicFID(), 0x5A06);
    NimbaEFAccessCondition userOnly(2, 1, 0);
    api.SetFileAC(file, userOnly);
    // Fourteen bytes is the longest of the three answers read into this buffer: 8 for a file, 12
    // for a DF and 14 for a key object.
    unsigned char sec[14];
    unsigned short len = 0;
    // The length goes in as 0 and comes out as 8, so it is an output only and not the buffer's
    // capacity. The caller has to provide enough space for the kind of object asked about.
    api.GetFileAC(file, sec, &len);
    EXPECT_EQ(Bytes(sec, sec + len), hexBytes("00 20 00 20 00 20 00 20"));
    EXPECT_EQ(CodeOf([&] { api.GetFileAC(file, nullptr, &len); }), ckeFunctionFailed::kCode);
    P11FID p11;
    api.GetDFAC(p11, sec, &len);
    EXPECT_EQ(Bytes(sec, sec + len), hexBytes("00 10 00 10 00 FF 00 10 00 00 00 10"));
    // DF and key-object conditions (the SO may change both here).
    VerifySO();
    NimbaDFAccessCondition dfAC(3, 1, false, 0);
    PublicFID pub;
    api.SetFileAC(pub, dfAC);
    // Before the change the PKCS#11 DF showed 00 10 in its pairs; the value 3 given to the
    // condition appears as 00 30 here, just as 2 gave 00 20 for the file above.
    api.GetDFAC(pub, sec, &len);
    EXPECT_EQ(Bytes(sec, sec + len), hexBytes("00 30 00 30 00 FF 00 30 00 00 00 FF"));
    NimbaIEFAccessCondition keyAC(12, 1, 0, 0);
    KOInNIMBAPathFID transport2(NIMBAMFFID(), 0x02);
    api.SetFileAC(transport2, keyAC);
    api.GetFileAC(transport2, sec, &len);
    EXPECT_EQ(Bytes(sec, sec + len), hexBytes("00 00 00 FF 00 FF 00 10 00 00 00 00 00 00"));

    unsigned short major = 0, minor = 0;
    api.GetOSVersion(major, minor);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 2);

    unsigned char serial[16];
    // This buffer is too short, but the answer is the argument error and not the buffer-too-small
    // code used by the file reads. The serial number is not requested from the card in that case.
    unsigned int serialLen = 7;
    talker.clearWire();
    EXPECT_EQ(CodeOf([&] { api.GetSerialNumber(serial, &serialLen); }), ckeArgumentsBad::kCode);
    EXPECT_TRUE(talker.wire().empty());
    serialLen = sizeof serial;
    api.GetSerialNumber(serial, &serialLen);
    EXPECT_EQ(Bytes(serial, serial + serialLen), card.model().serial);

    EXPECT_EQ(api.GetTotalMemory(), card.model().totalMemory);
    EXPECT_EQ(api.GetFreeMemory(), card.model().freeMemory());
    EXPECT_EQ(api.GetFreeContigMemory(), 65535u);
    // The same identifier may stand on both sides in these three calls because they are refused as
    // unsupported whatever it names.
    EXPECT_EQ(CodeOf([&] { api.CopyFileContents(file, file); }), ckeFunctionNotSupported::kCode);
    EXPECT_EQ(CodeOf([&] { api.RenameFile(file, file); }), ckeFunctionNotSupported::kCode);
    EXPECT_EQ(CodeOf([&] { api.ExchangeFiles(file, file); }), ckeFunctionNotSupported::kCode);
}

} // namespace
