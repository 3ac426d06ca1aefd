// The exported card-command functions over a scripted talker: the common frame (null arguments,
// status words, reply copying, transmit failures, error codes) for every function, and the rules
// of the functions that have their own.
#include <gtest/gtest.h>

#include <functional>

#include "ExportedTable.h"
#include "card/HugeBuffer.h"
#include "card/ScriptedTalker.h"
#include "card/commands/NIMBACard.h"

using namespace cmdtest;

namespace {

// Each call leaves exactly one pointer null and the rest valid, so the code can only come from
// that pointer: 16 for the talker, 17 for the status word or a reply argument. A function added to
// the common frame table is held to these codes without further work here.
TEST(CardApiFrame, NullArgumentsSendNothing)
{
    for (const Exported& f : CommonFrame()) {
        SCOPED_TRACE(f.name);
        ScriptedTalker talker;
        uint8_t reply[16];
        uint32_t length = sizeof reply;
        uint16_t sw = 0x1234;
        EXPECT_EQ(f.call(nullptr, reply, &length, &sw), 16);
        EXPECT_EQ(f.call(&talker, reply, &length, nullptr), 17);
        // The table gives every function the same call signature, but null reply arguments are an
        // error only for those whose entry says that they return a reply.
        if (f.reply) {
            EXPECT_EQ(f.call(&talker, nullptr, &length, &sw), 17);
            EXPECT_EQ(f.call(&talker, reply, nullptr, &sw), 17);
        }
        // One check after all the calls is enough, because a command sent by any of them would
        // stay recorded in the talker. The value 0x1234 likewise shows that no refused call wrote
        // the status word.
        EXPECT_TRUE(talker.sent.empty());
        EXPECT_EQ(sw, 0x1234);
    }
}

// Each block builds its own talker, so an answer that one block leaves unused cannot be taken by
// the next and shift the results.
TEST(CardApiFrame, StatusWordsAndReplies)
{
    const Bytes ten = Seq(10, 0x50);
    for (const Exported& f : CommonFrame()) {
        SCOPED_TRACE(f.name);
        uint8_t reply[16];
        { // Success: status written; a reply command reports its data.
            ScriptedTalker talker;
            // The scripted answer is twelve bytes, ten of data and the two of the status word. The
            // function must split them, which is why the length below is 10 and not 12.
            talker.script.push_back({Cat({ten, {0x90, 0x00}}), 0});
            uint32_t length = sizeof reply;
            uint16_t sw = 0;
            // The buffer is shared by all blocks and all functions of the loop. Without clearing
            // it, the ten bytes copied for the previous function could make this comparison pass.
            std::memset(reply, 0, sizeof reply);
            EXPECT_EQ(f.call(&talker, reply, &length, &sw), 0);
            EXPECT_EQ(sw, 0x9000);
            EXPECT_FALSE(talker.sent.empty());
            // Commands without a reply get the same answer with its ten data bytes and must still
            // return 0: unexpected data is no error for them.
            if (f.reply) {
                EXPECT_EQ(length, 10u);
                EXPECT_EQ(Bytes(reply, reply + 10), ten);
            }
        }
        { // A refusal is no failure of the function: its status word is passed through.
            ScriptedTalker talker;
            talker.answer("6A 82");
            // The value 7 differs from both the buffer size and 0, so a function that reported an
            // empty reply after a refusal would be noticed.
            uint32_t length = 7;
            uint16_t sw = 0;
            EXPECT_EQ(f.call(&talker, reply, &length, &sw), 0);
            EXPECT_EQ(sw, 0x6A82);
            EXPECT_EQ(length, 7u) << "the reply length keeps the caller's value";
        }
        { // The talker's transmit fails: 18, status untouched.
            ScriptedTalker talker;
            // The second member of a script entry is the result of the transmit itself. Its value
            // does not reach the caller: 0x80100016 here, and 5 and 7 in later tests, all come
            // back as 18. The cast is needed because the constant does not fit a positive int32_t.
            talker.script.push_back({{}, static_cast<int32_t>(0x80100016)});
            uint32_t length = sizeof reply;
            uint16_t sw = 0x1234;
            EXPECT_EQ(f.call(&talker, reply, &length, &sw), 18);
            EXPECT_EQ(sw, 0x1234);
        }
        { // A reply too short to hold a status word.
            ScriptedTalker talker;
            // The transmit succeeds here, so 20 tells a malformed answer apart from the 18 of a
            // failed transmit.
            talker.answer("90");
            uint32_t length = sizeof reply;
            uint16_t sw = 0x1234;
            EXPECT_EQ(f.call(&talker, reply, &length, &sw), 20);
        }
        if (f.reply) { // More data than the caller's buffer holds: 27, the first bytes, length kept.
            ScriptedTalker talker;
            talker.script.push_back({Cat({ten, {0x90, 0x00}}), 0});
            // The stated capacity is 8 while the array has 16 bytes, so a copy of all ten would
            // land in reply[8] and reply[9], where the test can see it without leaving the array.
            // The status word is still delivered with code 27, so a caller can know that the card
            // itself accepted the command.
            uint32_t length = 8;
            uint16_t sw = 0;
            std::memset(reply, 0, sizeof reply);
            EXPECT_EQ(f.call(&talker, reply, &length, &sw), 27);
            EXPECT_EQ(length, 8u);
            EXPECT_EQ(sw, 0x9000);
            EXPECT_EQ(Bytes(reply, reply + 8), Bytes(ten.begin(), ten.begin() + 8));
            EXPECT_EQ(reply[8], 0) << "nothing beyond the capacity";
        }
    }
}

// The first call must use up only the first answer. If it went on to fetch the announced bytes
// itself, it would also take the 90 00 meant for the second call, and the status would not be
// 0x6110.
TEST(CardApiFrame, ReplyCommandsCopyAfter61xxAndReportEmptyReplies)
{
    ScriptedTalker talker;
    talker.answer("01 02 03 61 10");
    talker.answer("90 00");
    uint8_t reply[8] = {};
    uint32_t length = sizeof reply;
    uint16_t sw = 0;
    ASSERT_EQ(NIMBACardGetData(&talker, 0x0102, 0x3F05, reply, &length, &sw), 0);
    EXPECT_EQ(sw, 0x6110);
    EXPECT_EQ(length, 3u);
    // The length is the capacity on the way in and the byte count on the way out. After the first
    // call it holds 3, so it has to be set again before each reuse.
    length = sizeof reply;
    ASSERT_EQ(NIMBACardGetData(&talker, 0x0102, 0x3F05, reply, &length, &sw), 0);
    EXPECT_EQ(length, 0u) << "a status word alone is an empty reply";
}

// Errors raised by the talker become the codes of the common frame; classes outside the list give 1.
TEST(CardApiFrame, ErrorCodes)
{
    // The last two members are the expected codes for ordinary commands and for
    // NIMBACardSelectFile. They differ in two rows: InvalidParameters gives 17 against 1, and
    // ApduResponseData gives 1 against 26.
    struct Case {
        const char* name;
        std::function<void()> raise;
        int32_t common, select;
    };
    const std::vector<Case> cases = {
        {"ReaderNotOpen", [] { throw NIMBALib::ReaderNotOpenError(); }, 9, 9},
        {"ReaderDisconnected", [] { throw NIMBALib::ReaderDisconnectedError(); }, 1, 1},
        {"ReplyBufferTooShort", [] { throw NIMBALib::ReplyBufferTooShortError(); }, 1, 1},
        {"SecureMessaging", [] { throw NIMBALib::SecureMessagingError(); }, 38, 38},
        {"SecureMessagingBufferTooSmall",
         [] { throw NIMBALib::SecureMessagingBufferTooSmallError(); }, 39, 39},
        {"InvalidParameters", [] { throw NIMBALib::InvalidParametersError(); }, 17, 1},
        {"ApduResponseData", [] { throw NIMBALib::ApduResponseDataError(); }, 1, 26},
        {"Failure", [] { throw NIMBALib::FailureError(); }, 1, 1},
        {"bad_alloc", [] { throw std::bad_alloc(); }, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTalker talker;
        // The exception is raised inside the talker's transmit, so it passes through the command
        // code on its way out. The exported function has to turn it into a code; one that escaped
        // would fail the test.
        talker.beforeTransmit = c.raise;
        uint16_t sw = 0x1234;
        uint8_t reply[8];
        uint32_t length = sizeof reply;
        EXPECT_EQ(NIMBACardActivate(&talker, &sw), c.common);
        EXPECT_EQ(NIMBACardSign(&talker, 1, kPin.data(), 4, nullptr, 0, reply, &length, &sw),
                  c.common);
        EXPECT_EQ(NIMBACardReadBinary(&talker, 0, 10, 0, reply, &length, &sw), c.common);
        EXPECT_EQ(NIMBACardCloseSecureMessaging(&talker, &sw), c.common);
        SelectResponse record;
        EXPECT_EQ(NIMBACardSelectFile(&talker, 0, nullptr, 0, &record, &sw), c.select);
        // A single check covers the five calls above, since none of them may write a status when
        // the transmit throws.
        EXPECT_EQ(sw, 0x1234);
    }
    // Argument refusals of the constructors: 22 and 17; nothing is sent.
    ScriptedTalker talker;
    uint16_t sw = 0;
    // A missing data field has its own code here, 22, and not the 17 used for null reply or status
    // pointers.
    EXPECT_EQ(NIMBACardPutData(&talker, 1, nullptr, 0, &sw), 22);
    const Bytes eleven = Seq(11);
    // The limit is ten bytes: eleven are refused with 17 and ten are sent. The one recorded
    // command is the ten-byte one, which also proves that neither refusal reached the talker.
    EXPECT_EQ(NIMBACardDeleteBioFingers(&talker, 1, eleven.data(), 11, &sw), 17);
    EXPECT_EQ(NIMBACardDeleteBioFingers(&talker, 1, eleven.data(), 10, &sw), 0);
    EXPECT_EQ(talker.sent.size(), 1u);
}

// A data field longer than any command can carry is refused with 17 before the caller's bytes
// are copied: from a 4 GiB mapping (never backed, so a whole copy would not go unnoticed) and
// one byte over the longest extended command, which chaining would otherwise send in chunks.
TEST(CardApiFrame, DataFieldsLongerThanAnyCommandAreRefusedUncopied)
{
    HugeBuffer huge;
    ASSERT_TRUE(huge.ok());
    const uint8_t* d = huge.data();
    uint8_t reply[16];
    uint32_t rl = sizeof reply;
    using Call = std::function<int32_t(void*, uint32_t, uint16_t*)>;
    // Each entry passes the length under test into one data field and keeps the other arguments
    // valid, so a 17 can only be due to that length. Functions with two data fields need the check
    // on both, hence the two ExternalAuth entries. The lambdas hold references to the locals above
    // and must not outlive this test.
    const std::vector<std::pair<const char*, Call>> functions = {
        {"ClearSecurityStatus",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardClearSecurityStatus(h, d, n, sw);
         }},
        {"PutData",
         [&](void* h, uint32_t n, uint16_t* sw) { return NIMBACardPutData(h, 1, d, n, sw); }},
        {"SelectApplet",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardSelectApplet(h, d, n, reply, &rl, sw);
         }},
        {"SelectFile", [&](void* h, uint32_t n,
                           uint16_t* sw) { return NIMBACardSelectFile(h, 8, d, n, nullptr, sw); }},
        {"ExternalAuth",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardExternalAuth(h, 1, d, n, nullptr, 0, sw);
         }},
        {"ExternalAuth second",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardExternalAuth(h, 1, kPin.data(), L(kPin), d, n, sw);
         }},
        {"ExternalAuthTicket",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardExternalAuthTicket(h, 1, kPin.data(), d, n, sw);
         }},
        {"InternalAuth",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardInternalAuth(h, 1, d, n, nullptr, 0, reply, &rl, sw);
         }},
        {"EstablishSharedSecret",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardEstablishSharedSecret(h, 1, d, n, reply, &rl, sw);
         }},
        {"Sign",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardSign(h, 1, d, n, nullptr, 0, reply, &rl, sw);
         }},
        {"Verify",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardVerify(h, 1, d, n, kPin.data(), L(kPin), sw);
         }},
        {"Encrypt", [&](void* h, uint32_t n,
                        uint16_t* sw) { return NIMBACardEncrypt(h, 1, d, n, reply, &rl, sw); }},
        {"UpdateBinaryEx", [&](void* h, uint32_t n,
                               uint16_t* sw) { return NIMBACardUpdateBinaryEx(h, 1, d, n, sw); }},
        {"UpdateBinary", [&](void* h, uint32_t n,
                             uint16_t* sw) { return NIMBACardUpdateBinary(h, 0, 0, d, n, sw); }},
        {"ResetRetryCounter",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardResetRetryCounter(h, 1, kPin.data(), L(kPin), d, n, sw);
         }},
        {"VerifyPIN",
         [&](void* h, uint32_t n, uint16_t* sw) { return NIMBACardVerifyPIN(h, 1, d, n, sw); }},
        {"VerifyPINAndGetTicket",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardVerifyPINAndGetTicket(h, 1, d, n, reply, &rl, sw);
         }},
        {"VerifyTicket",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardVerifyTicket(h, 1, kPin.data(), d, n, sw);
         }},
        {"OpenSecureMessagingNotInTalker",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardOpenSecureMessagingNotInTalker(h, d, n, sw);
         }},
        {"CreateLogicalExpression",
         [&](void* h, uint32_t n, uint16_t* sw) {
             return NIMBACardCreateLogicalExpression(h, 1, nullptr, 0, d, n, kSec.data(), sw);
         }},
    };
    for (const auto& f : functions) {
        SCOPED_TRACE(f.first);
        // The two largest values catch a size sum that wraps: 0xFFFFFFFF plus a five-byte header
        // is 4 in 32 bits and would look short. The longest extended command is 4 header bytes, 3
        // for the length, 65535 of data and 2 for the expected length, 65544 in all, so 65545 is
        // the first length beyond it.
        for (uint32_t n : {0xFFFFFFFFu, 0xFFFFFFFEu, 65545u}) {
            SCOPED_TRACE(n);
            ScriptedTalker talker;
            uint16_t sw = 0x1234;
            // The lambdas share this variable by reference, so it is set back to the full capacity
            // before every call.
            rl = sizeof reply;
            EXPECT_EQ(f.second(&talker, n, &sw), 17);
            EXPECT_TRUE(talker.sent.empty());
            EXPECT_EQ(sw, 0x1234);
        }
    }
}

// ---- functions with rules of their own ----

TEST(CardApiChallenge, LengthIsLeAndDataIsCopiedWhateverTheStatus)
{
    ScriptedTalker talker;
    uint8_t buffer[8] = {};
    uint32_t length = 0;
    uint16_t sw = 0;
    // A length of 0 is refused like a null pointer. The next call has both a null talker and a
    // zero length and returns 16, so the talker is checked first.
    EXPECT_EQ(NIMBACardGetChallenge(&talker, buffer, &length, &sw), 17);
    EXPECT_EQ(NIMBACardGetChallenge(nullptr, buffer, &length, &sw), 16);
    length = 8;
    EXPECT_EQ(NIMBACardGetChallenge(&talker, nullptr, &length, &sw), 17);
    EXPECT_EQ(NIMBACardGetChallenge(&talker, buffer, nullptr, &sw), 17);
    EXPECT_EQ(NIMBACardGetChallenge(&talker, buffer, &length, nullptr), 17);
    EXPECT_TRUE(talker.sent.empty());

    talker.answer("6D 00");
    EXPECT_EQ(NIMBACardGetChallenge(&talker, buffer, &length, &sw), 0);
    EXPECT_EQ(sw, 0x6D00);
    // This differs from the common frame, where a refusal keeps the caller's length: here the
    // length becomes the number of data bytes received, which is 0 for a bare status word.
    EXPECT_EQ(length, 0u);
    ASSERT_FALSE(talker.sent.empty());
    // The last byte is the expected length, taken from the caller's length of 8.
    EXPECT_EQ(hexString(talker.sent.back()), "00 84 00 00 08");

    // The refused call left 0 here, which would now be turned down as an argument error. The
    // answer ends in 62 83, not 90 00, to show that the copy does not depend on success.
    length = 8;
    talker.answer("01 02 03 04 05 06 07 08 62 83");
    EXPECT_EQ(NIMBACardGetChallenge(&talker, buffer, &length, &sw), 0);
    EXPECT_EQ(sw, 0x6283);
    EXPECT_EQ(Bytes(buffer, buffer + 8), hexBytes("01 02 03 04 05 06 07 08"));

    // A card that answers more than was asked for cannot write past the buffer.
    uint8_t small[5] = {};
    // The array has one byte more than the stated length of 4. The answer carries six data bytes;
    // four are copied, and the fifth element must still be 0.
    uint32_t four = 4;
    talker.answer("11 12 13 14 15 16 90 00");
    EXPECT_EQ(NIMBACardGetChallenge(&talker, small, &four, &sw), 27);
    EXPECT_EQ(four, 4u);
    EXPECT_EQ(Bytes(small, small + 5), hexBytes("11 12 13 14 00"));
}

TEST(CardApiSelect, RecordDecidesP2AndLe)
{
    ScriptedTalker talker;
    const Bytes path = hexBytes("3F 00 30 00");
    uint16_t sw = 0;
    EXPECT_EQ(NIMBACardSelectFile(nullptr, 8, path.data(), 4, nullptr, &sw), 16);
    EXPECT_EQ(NIMBACardSelectFile(&talker, 8, path.data(), 4, nullptr, nullptr), 17);
    // Without a record the command has P2 00 and no expected length at its end. With a record,
    // further down, P2 becomes 0C and a final 00 asks the card for its data.
    EXPECT_EQ(NIMBACardSelectFile(&talker, 8, path.data(), 4, nullptr, &sw), 0);
    ASSERT_FALSE(talker.sent.empty());
    EXPECT_EQ(hexString(talker.sent.back()), "80 A4 08 00 04 3F 00 30 00");

    SelectResponse record;
    // The fill of 0xEE makes clearing visible: after a refused select the record must read as
    // zeros and not hold old contents. The transmit failure below leaves the fill in place, so the
    // clearing may happen only once an answer has arrived.
    std::memset(&record, 0xEE, sizeof record);
    talker.answer("6A 82");
    EXPECT_EQ(NIMBACardSelectFile(&talker, 8, path.data(), 4, &record, &sw), 0);
    ASSERT_FALSE(talker.sent.empty());
    EXPECT_EQ(hexString(talker.sent.back()), "80 A4 08 0C 04 3F 00 30 00 00");
    EXPECT_EQ(sw, 0x6A82);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&record), reinterpret_cast<uint8_t*>(&record) + 64),
              Bytes(64, 0));

    // A transmit failure leaves the record as it was.
    std::memset(&record, 0xEE, sizeof record);
    talker.script.push_back({{}, 5});
    EXPECT_EQ(NIMBACardSelectFile(&talker, 8, path.data(), 4, &record, &sw), 18);
    EXPECT_EQ(record.lifeCycle, 0xEE);
}

// The answer includes the status word. The check is null where the parser must refuse, because the
// contents of the record are not laid down in that case.
struct SelectCase {
    const char* name;
    std::string answer;
    int32_t result;
    std::function<void(const SelectResponse&)> check;
};

TEST(CardApiSelect, Parsing)
{
    // Every length is checked against what encloses it. In "62 04 8A 03 01 02 03" the object needs
    // five bytes, two of header and three of value, but the template grants four, so the result is
    // 26 although the bytes are present in the answer.
    const std::vector<SelectCase> cases = {
        {"identifier and life cycle", "62 07 83 02 3F 00 8A 01 05 90 00", 0,
         [](const SelectResponse& r) {
             EXPECT_EQ(r.fileId, 0x3F00);
             EXPECT_EQ(r.isShortId, 0);
             EXPECT_EQ(r.lifeCycle, 5);
         }},
        {"short identifier", "62 03 83 01 07 90 00", 0,
         [](const SelectResponse& r) {
             // The length of object 83 decides its meaning: two bytes form the file identifier,
             // high byte first, and one byte is a short identifier, with fileId left at 0.
             EXPECT_EQ(r.isShortId, 1);
             EXPECT_EQ(r.shortId, 7);
             EXPECT_EQ(r.fileId, 0);
         }},
        {"unknown tag passed over", "62 07 82 01 01 80 02 01 00 90 00", 0,
         [](const SelectResponse& r) { EXPECT_EQ(r.fileSize, 0x0100); }},
        {"name, security attributes and 87",
         "62 81 0E 84 03 41 42 43 86 04 01 02 03 04 87 01 09 90 00", 0,
         [](const SelectResponse& r) {
             // The template length uses the long form: 81 says that one length byte follows, and
             // 0E is 14, the sum of objects of 5, 6 and 3 bytes. The extra byte compared after the
             // name and after the security attributes shows that the unused rest is zero.
             EXPECT_EQ(r.dfNameLength, 3);
             EXPECT_EQ(Bytes(r.dfName, r.dfName + 4), hexBytes("41 42 43 00"));
             EXPECT_EQ(r.securityLength, 4u);
             EXPECT_EQ(Bytes(r.security, r.security + 5), hexBytes("01 02 03 04 00"));
             EXPECT_EQ(r.status87, 9);
         }},
        {"proprietary of 8", "62 0E 85 08 01 02 03 04 AB CD 07 08 80 02 00 20 90 00", 0,
         [](const SelectResponse& r) {
             // Object 85 is cut by position: four bytes are copied, the next two are split into
             // nibbles (AB CD becomes 0A 0B 0C 0D), and a nine-byte tail is filled only from the
             // full 15 bytes. With 8 bytes, the last two (07 08) do not appear in the tail.
             EXPECT_EQ(Bytes(r.proprietary, r.proprietary + 4), hexBytes("01 02 03 04"));
             EXPECT_EQ(Bytes(r.proprietaryNibbles, r.proprietaryNibbles + 4),
                       hexBytes("0A 0B 0C 0D"));
             EXPECT_EQ(Bytes(r.proprietaryTail, r.proprietaryTail + 9), Bytes(9, 0));
             EXPECT_EQ(r.fileSize, 0x20) << "the object after 85 is read";
         }},
        {"proprietary of 15", "62 11 85 0F 01 02 03 04 56 78 11 12 13 14 15 16 17 18 19 90 00", 0,
         [](const SelectResponse& r) {
             EXPECT_EQ(Bytes(r.proprietaryTail, r.proprietaryTail + 9),
                       hexBytes("11 12 13 14 15 16 17 18 19"));
             EXPECT_EQ(Bytes(r.proprietaryNibbles, r.proprietaryNibbles + 4),
                       hexBytes("05 06 07 08"));
         }},
        {"two-byte template length", "62 82 00 03 8A 01 03 90 00", 0,
         [](const SelectResponse& r) { EXPECT_EQ(r.lifeCycle, 3); }},
        {"not an FCP template", "6F 03 83 01 07 90 00", 26, nullptr},
        {"83 of three bytes", "62 05 83 03 01 02 03 90 00", 26, nullptr},
        {"84 of 17 bytes", "62 13 84 11 " + hexString(Seq(17)) + " 90 00", 26, nullptr},
        {"86 of 15 bytes", "62 11 86 0F " + hexString(Seq(15)) + " 90 00", 26, nullptr},
        {"85 of 16 bytes", "62 12 85 10 " + hexString(Seq(16)) + " 90 00", 26, nullptr},
        {"80 of one byte", "62 03 80 01 01 90 00", 26, nullptr},
        {"object past the template", "62 04 8A 03 01 02 03 90 00", 26, nullptr},
        {"bytes after the template are not read", "62 04 83 02 3F 00 8A 01 05 90 00", 0,
         [](const SelectResponse& r) {
             EXPECT_EQ(r.fileId, 0x3F00);
             EXPECT_EQ(r.lifeCycle, 0);
         }},
        {"template past the answer", "62 09 83 02 3F 00 90 00", 26, nullptr},
        {"object header cut", "62 01 83 90 00", 26, nullptr},
        {"only the tag", "62 90 00", 26, nullptr},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTalker talker;
        talker.answer(c.answer);
        SelectResponse record;
        // The record starts full of 0xEE, so a field expected to be 0 passes only if the call
        // really cleared it.
        std::memset(&record, 0xEE, sizeof record);
        uint16_t sw = 0;
        EXPECT_EQ(NIMBACardSelectFile(&talker, 0, nullptr, 0, &record, &sw), c.result);
        EXPECT_EQ(sw, 0x9000) << "the status word is written also when the answer is refused";
        if (c.check)
            c.check(record);
    }
}

TEST(CardApiSecureMessaging, OpenSetsKeysOnlyAfter9000)
{
    const Bytes keys = Seq(40, 0x10), host = Seq(8, 0x70), challenge = Seq(32, 0x90);
    // The two counts are the expected calls of the talker's key-setting functions, with and
    // without a challenge. Both are 0 when the card did not answer 90 00.
    struct Case {
        const char* name;
        bool ecc;
        std::string answer;
        int withChallenge, withoutChallenge;
        Bytes expectChallenge;
    };
    const Bytes longAnswer = Seq(40, 0x90);
    const std::vector<Case> cases = {
        {"challenge", false, hexString(challenge) + " 90 00", 1, 0, challenge},
        {"ECC challenge", true, hexString(challenge) + " 90 00", 1, 0, challenge},
        {"no data", false, "90 00", 0, 1, {}},
        {"short challenge, rest zero", false, "01 02 03 90 00", 1, 0,
         Cat({hexBytes("01 02 03"), Bytes(29, 0)})},
        {"long challenge, first 32", false, hexString(longAnswer) + " 90 00", 1, 0,
         Bytes(longAnswer.begin(), longAnswer.begin() + 32)},
        {"refused", false, "69 85", 0, 0, {}},
        {"more data is not 90 00", false, hexString(challenge) + " 61 10", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTalker talker;
        talker.answer(c.answer);
        uint16_t sw = 0;
        const int32_t rc =
            c.ecc ? NIMBACardOpenECCSecureMessaging(&talker, host.data(), 8, keys.data(), 40, &sw)
                  : NIMBACardOpenSecureMessaging(&talker, host.data(), 8, keys.data(), 40, &sw);
        EXPECT_EQ(rc, 0);
        // The two variants differ only in P2, 01 for ECC and 00 otherwise. Using at() makes an
        // empty list fail the test with an exception instead of reading out of bounds.
        EXPECT_EQ(hexString(talker.sent.at(0)),
                  std::string(c.ecc ? "80 86 00 01 08 " : "80 86 00 00 08 ") + hexString(host) +
                      " 00");
        EXPECT_EQ(talker.setKeysWithChallengeCalls, c.withChallenge);
        EXPECT_EQ(talker.setKeysCalls, c.withoutChallenge);
        const bool opened = c.withChallenge + c.withoutChallenge > 0;
        // After 69 85 and 61 10 the function still returns 0, so the caller learns from the status
        // word alone that secure messaging was not opened.
        EXPECT_EQ(talker.sm, opened);
        if (opened) {
            EXPECT_EQ(talker.keys, keys);
            // A new channel starts with its eight-byte counter at zero, and only the ECC variant
            // sets the flag for the place of the MAC key.
            EXPECT_EQ(talker.counter, Bytes(8, 0));
            EXPECT_EQ(talker.macKeyAt16, c.ecc);
        }
        if (c.withChallenge) {
            // The talker is handed exactly 32 bytes: an answer of three is filled up with 29
            // zeros, and one of forty is cut.
            EXPECT_EQ(talker.challenge, c.expectChallenge);
        }
    }
    ScriptedTalker talker;
    uint16_t sw = 0;
    EXPECT_EQ(NIMBACardOpenSecureMessaging(nullptr, host.data(), 8, keys.data(), 40, &sw), 16);
    EXPECT_EQ(NIMBACardOpenSecureMessaging(&talker, host.data(), 8, keys.data(), 40, nullptr), 17);
    EXPECT_EQ(NIMBACardOpenECCSecureMessaging(&talker, host.data(), 8, keys.data(), 40, nullptr),
              17);
    // The variant that leaves the talker alone.
    talker.answer(hexString(challenge) + " 90 00");
    EXPECT_EQ(NIMBACardOpenSecureMessagingNotInTalker(&talker, host.data(), 8, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(talker.setKeysCalls + talker.setKeysWithChallengeCalls + talker.startCalls, 0);
    ASSERT_FALSE(talker.sent.empty());
    EXPECT_EQ(hexString(talker.sent.back()), "80 86 00 00 08 " + hexString(host) + " 00");
}

TEST(CardApiSecureMessaging, CloseEndsBeforeSendingEvenWhenTheSendFails)
{
    ScriptedTalker talker;
    talker.sm = true;
    // It starts as true so that the test also fails if the hook never runs. The hook records the
    // state at the moment of sending, which could not be told from the state after the call.
    bool smWhileSending = true;
    talker.beforeTransmit = [&] { smWhileSending = talker.sm; };
    uint16_t sw = 0;
    EXPECT_EQ(NIMBACardCloseSecureMessaging(&talker, &sw), 0);
    EXPECT_FALSE(smWhileSending);
    ASSERT_FALSE(talker.sent.empty());
    EXPECT_EQ(hexString(talker.sent.back()), "80 86 FF FF");
    // The first close ended secure messaging, so it is switched on again; otherwise the check
    // after the failed send would prove nothing.
    talker.sm = true;
    talker.script.push_back({{}, 7});
    EXPECT_EQ(NIMBACardCloseSecureMessaging(&talker, &sw), 18);
    EXPECT_FALSE(talker.sm);
    EXPECT_EQ(NIMBACardCloseSecureMessaging(nullptr, &sw), 16);
    EXPECT_EQ(NIMBACardCloseSecureMessaging(&talker, nullptr), 17);
}

TEST(CardApiSecureMessaging, TalkerKeyFunctions)
{
    ScriptedTalker from, to;
    from.keys = Seq(40, 1);
    from.counter = hexBytes("00 00 00 00 00 00 01 07");
    uint8_t keys[64], counter[8];
    uint32_t length = sizeof keys;
    EXPECT_EQ(NIMBATalkerGetSecureMessagingKeysAndCounter(nullptr, keys, &length, counter), 16);
    EXPECT_EQ(NIMBATalkerGetSecureMessagingKeysAndCounter(&from, nullptr, &length, counter), 17);
    EXPECT_EQ(NIMBATalkerGetSecureMessagingKeysAndCounter(&from, keys, nullptr, counter), 17);
    EXPECT_EQ(NIMBATalkerGetSecureMessagingKeysAndCounter(&from, keys, &length, nullptr), 17);
    // This must succeed for the rest to make sense, because the keys, length and counter read here
    // are what the second talker is given. The length goes in as 64 and comes back as 40.
    ASSERT_EQ(NIMBATalkerGetSecureMessagingKeysAndCounter(&from, keys, &length, counter), 0);
    EXPECT_EQ(length, 40u);

    EXPECT_EQ(NIMBATalkerSetSecureMessagingKeysAndCounter(nullptr, keys, length, 0, counter), 16);
    EXPECT_EQ(NIMBATalkerSetSecureMessagingKeysAndCounter(&to, nullptr, length, 0, counter), 17);
    EXPECT_EQ(NIMBATalkerSetSecureMessagingKeysAndCounter(&to, keys, length, 0, nullptr), 17);
    // The fourth argument is 1 here and arrives as the talker's MAC key flag.
    ASSERT_EQ(NIMBATalkerSetSecureMessagingKeysAndCounter(&to, keys, length, 1, counter), 0);
    EXPECT_EQ(to.keys, from.keys);
    EXPECT_EQ(to.counter, from.counter);
    EXPECT_TRUE(to.macKeyAt16);
    EXPECT_EQ(to.startCalls + to.endCalls, 0) << "secure messaging is neither started nor ended";

    // A key buffer too small is a failure of the channel: code 1, the needed length reported.
    uint32_t small = 16;
    // The array itself is large enough; only the stated size of 16 counts. The length is raised to
    // 40 so that the caller can try again, unlike the reply commands, which keep the caller's
    // length when the buffer is too small.
    EXPECT_EQ(NIMBATalkerGetSecureMessagingKeysAndCounter(&from, keys, &small, counter), 1);
    EXPECT_EQ(small, 40u);
}

} // namespace
