// The NIMBA command classes: exact command bytes for given arguments, argument refusals, and
// the chunked binary transfers against a scripted talker.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "card/ScriptedTalker.h"
#include "card/NIMBAErrors.h"
#include "card/commands/NIMBACardCommands.h"
#include "card/commands/NIMBACardObjectCommands.h"

using namespace cmdtest;

namespace {

// Every command the object sent, in hexadecimal.
template <class Command, class... Args>
std::vector<std::string> Sent(Args... args)
{
    // The talker gets no script here, so the tables built on this helper rely on an unscripted
    // talker letting send return 0.
    ScriptedTalker talker;
    // Args are deduced by value, so each caller spells the type it needs, as in uint8_t{0x11} or
    // 8u. A nullptr passed through still converts to a pointer parameter, whereas a plain 0 would
    // arrive here as an int variable and fail to compile.
    Command command(args...);
    // This has to be EXPECT and not ASSERT: the ASSERT macros return without a value, which a
    // function returning a vector cannot do. After a failure the commands collected so far are
    // still returned and compared.
    EXPECT_EQ(command.send(talker, nullptr, nullptr), 0);
    std::vector<std::string> out;
    // Collecting everything sent, and not only the first command, makes a row fail as well when an
    // object sends one command too many.
    for (const Bytes& b : talker.sent)
        out.push_back(hexString(b));
    return out;
}

// The data field the constructor built.
template <class Command, class... Args>
std::string Field(Args... args)
{
    // Nothing is sent here, so the result has neither the four header bytes nor the length byte in
    // front of the data. For Encrypt it starts at 80 81, where the sent command starts with 00 2A
    // 82.
    Command command(args...);
    return hexString(Bytes(command.data().begin(), command.data().end()));
}

// The command is held as a function and not as a finished result, so it is built and sent only
// when the loop reaches its row, and a mismatch is reported under that row's name.
struct Golden {
    const char* name;
    std::function<std::vector<std::string>()> run;
    std::vector<std::string> want;
};

// These constants live at namespace scope so that lambdas without a capture can use them. The
// digits are ASCII, which is why a PIN shows up as 31 32 33 34 in the expected bytes.
const Bytes kPin = {'1', '2', '3', '4'};
// The ticket commands take a pointer with no length and the expected bytes hold four ticket bytes,
// so this must not become shorter than four.
const Bytes kTicket = {0x71, 0x72, 0x73, 0x74};
// The two general-purpose inputs differ in both length and value, so swapping two arguments of a
// command changes the expected bytes.
const Bytes kD = {0xD1, 0xD2};
const Bytes kE = {0xE1};
// The pointer refers into the vector, so the vector must outlive every use of it. Passing a named
// constant or a local of the calling lambda satisfies this, because Sent and Field finish before
// either goes away.
const uint8_t* P(const Bytes& b)
{
    return b.data();
}
// The cast matters because the type is deduced by Sent and Field: the constructors then receive a
// 32-bit length and not a size_t.
uint32_t L(const Bytes& b)
{
    return static_cast<uint32_t>(b.size());
}

// Each expected string is four header bytes, then a length byte and the data if there is any, then
// a closing length byte if a reply is expected. GetData reads as 00 CB 01 02, 05 for five data
// bytes, the data, and 00. That closing byte keeps only the low eight bits of the requested size,
// so challenges of 256 and of 65536 bytes both end in 00.
TEST(CommandBytes, CommandsWithoutTemplates)
{
    // One path serves two SelectFile rows: the first passes all four bytes, the second passes
    // length 2 and must send only 3F 00.
    const Bytes aid = hexBytes("A0 00 00 01"), path = hexBytes("3F 00 30 00"), name = {'A', 'B'},
                sec3 = {1, 2, 3};
    // The runs start at different values, so the expected bytes show which input ended up where
    // and in which order.
    const Bytes prefix = Seq(15, 0x40), input = Seq(20, 0x60), fingers10 = Seq(10, 1);
    // The key reference 0x11 appears in two forms. Commands such as VerifyPIN and ExternalAuth
    // send it with the top bit set, 0x11 | 0x80 = 0x91, while UnlockKey, ResetRetryCounter, Sign
    // and Encrypt send it as 11. A reference of 0 stays 00, as the InternalAuth and Reallocate
    // rows show, so the bit must not be added blindly.
    const std::vector<Golden> table = {
        {"Activate", [] { return Sent<NIMBACardActivateApdu>(); }, {"00 44 00 00"}},
        {"Deactivate", [] { return Sent<NIMBACardDeactivateApdu>(); }, {"00 04 00 00"}},
        {"ClearSecurityStatus",
         [&] { return Sent<NIMBACardClearSecurityStatusApdu>(P(kD), L(kD)); },
         {"80 28 00 00 02 D1 D2"}},
        {"ClearSecurityStatus empty",
         [] { return Sent<NIMBACardClearSecurityStatusApdu>(nullptr, 0u); },
         {"80 28 00 00"}},
        {"InvalidateAllTickets",
         [] { return Sent<NIMBACardInvalidateAllTicketsApdu>(); },
         {"80 28 FF FF"}},
        {"GetData",
         [] { return Sent<NIMBACardGetDataApdu>(uint16_t{0x0102}, uint16_t{0x3F05}); },
         {"00 CB 01 02 05 5C 03 53 3F 05 00"}},
        {"GetData 0003",
         [] { return Sent<NIMBACardGetDataApdu>(uint16_t{0x0003}, uint16_t{0x3F05}); },
         {"00 CB 00 03 00"}},
        {"PutData",
         [] {
             const Bytes d = {1, 2, 3};
             // The length 0A counts ten bytes: 9C 02 00 21 is four, the header 53 81 03 is three,
             // and the data is three. The uint8_t argument 0x21 lands as the low byte of the
             // two-byte value 00 21.
             return Sent<NIMBACardPutDataApdu>(uint8_t{0x21}, P(d), L(d));
         },
         {"00 DB 3F FF 0A 9C 02 00 21 53 81 03 01 02 03"}},
        {"GetCapabilities",
         [] { return Sent<NIMBACardGetCapabilitiesApdu>(uint16_t{0x0102}); },
         {"80 CB 01 02 00"}},
        {"GetSecurityStatus",
         [] { return Sent<NIMBACardGetSecurityStatusApdu>(); },
         {"80 CE 00 00 00"}},
        {"GetChallenge 8", [] { return Sent<NIMBACardGetChallengeApdu>(8u); }, {"00 84 00 00 08"}},
        {"GetChallenge 256",
         [] { return Sent<NIMBACardGetChallengeApdu>(256u); },
         {"00 84 00 00 00"}},
        {"GetChallenge 65536",
         [] { return Sent<NIMBACardGetChallengeApdu>(65536u); },
         {"00 84 00 00 00"}},
        {"GetResponse",
         [] { return Sent<NIMBACardGetResponseApdu>(uint8_t{0x10}); },
         {"00 C0 00 00 10"}},
        {"SelectApplet",
         [&] { return Sent<NIMBACardSelectAppletApdu>(P(aid), L(aid)); },
         {"00 A4 04 00 04 A0 00 00 01 00"}},
        {"SelectFile with reply",
         [&] { return Sent<NIMBACardSelectFileApdu>(true, uint8_t{8}, P(path), L(path)); },
         {"80 A4 08 0C 04 3F 00 30 00 00"}},
        {"SelectFile without reply",
         [&] { return Sent<NIMBACardSelectFileApdu>(false, uint8_t{0}, P(path), 2u); },
         {"80 A4 00 00 02 3F 00"}},
        {"SelectFile MF",
         [] { return Sent<NIMBACardSelectFileApdu>(false, uint8_t{0}, nullptr, 0u); },
         {"80 A4 00 00"}},
        {"ListFiles", [] { return Sent<NIMBACardListFilesApdu>(uint8_t{2}); }, {"80 30 02 00 00"}},
        {"DeleteFile", [] { return Sent<NIMBACardDeleteFileApdu>(uint8_t{1}); }, {"00 E4 01 00"}},
        {"ReadBinaryEx",
         [] { return Sent<NIMBACardReadBinaryExApdu>(uint8_t{5}, uint16_t{0x20}); },
         {"00 B1 00 00 02 00 05 20"}},
        {"UpdateBinaryEx",
         [] {
             const Bytes d = {0xAA, 0xBB};
             // Lengths nest from the inside out: 80 02 12 34 takes four bytes and 81 81 02 AA BB
             // takes five, giving 09 inside the 62 template. Its own three header bytes bring the
             // command's data to twelve, 0C. In 81 81 02 the first 81 is the tag and the second
             // announces a one-byte length.
             return Sent<NIMBACardUpdateBinaryExApdu>(uint16_t{0x1234}, P(d), L(d));
         },
         {"80 D7 00 00 0C 62 81 09 80 02 12 34 81 81 02 AA BB"}},
        {"Reallocate mode 1",
         [] {
             // The three Reallocate rows pass similar arguments, and the mode decides which are
             // used. Mode 1 sends 0x100, fills the second size with 00 00, and leaves out the data
             // even though one byte was given.
             return Sent<NIMBACardReallocateBinaryFileApdu>(
                 uint8_t{0x11}, uint8_t{1}, uint16_t{0x100}, uint16_t{0x200}, P(kE), L(kE));
         },
         {"80 32 91 01 04 01 00 00 00"}},
        {"Reallocate mode 2",
         [] {
             // Mode 2 does the reverse: the first size is sent as 00 00, the second as 02 00, and
             // the data follows in a 62 template. The length is 4 + 3 + 1 = 8.
             return Sent<NIMBACardReallocateBinaryFileApdu>(
                 uint8_t{0x11}, uint8_t{2}, uint16_t{0x100}, uint16_t{0x200}, P(kE), L(kE));
         },
         {"80 32 91 02 08 00 00 02 00 62 81 01 E1"}},
        {"Reallocate mode 3 no data",
         [] {
             // Mode 3 sends both sizes. With no data the template is still present but empty, 62
             // 81 00, so the length is 4 + 3 = 7.
             return Sent<NIMBACardReallocateBinaryFileApdu>(uint8_t{0}, uint8_t{3}, uint16_t{0x100},
                                                            uint16_t{0x200}, nullptr, 0u);
         },
         {"80 32 00 03 07 01 00 02 00 62 81 00"}},
        {"UpdateFileAttributes",
         [&] {
             // The name object 84 02 41 42 is four bytes and the security object 86 03 01 02 03 is
             // five. That makes 09 inside the template and 0C with the template's three header
             // bytes.
             return Sent<NIMBACardUpdateFileAttributesApdu>(uint8_t{0x11}, P(name), L(name),
                                                            P(sec3), L(sec3));
         },
         {"80 E8 91 00 0C 62 81 09 84 02 41 42 86 03 01 02 03"}},
        {"UpdateFileAttributes no name",
         [&] {
             // For a file, an absent name removes the 84 object entirely, which leaves five bytes
             // inside the template. The key variant further down treats the same case differently.
             return Sent<NIMBACardUpdateFileAttributesApdu>(uint8_t{0x11}, nullptr, 0u, P(sec3),
                                                            L(sec3));
         },
         {"80 E8 91 00 08 62 81 05 86 03 01 02 03"}},
        {"UpdateDFAttributes",
         [&] {
             // Absent security attributes are still written as the empty object 86 00, unlike an
             // absent file name. The DF variant otherwise differs from the file variant in its
             // fourth header byte, 38 in place of 00.
             return Sent<NIMBACardUpdateDFAttributesApdu>(uint8_t{0x11}, P(name), L(name), nullptr,
                                                          0u);
         },
         {"80 E8 91 38 09 62 81 06 84 02 41 42 86 00"}},
        {"UpdateKeyAttributes no name",
         [&] {
             const Bytes prop = {0x0A, 0x0B};
             // For a key, an absent name is written as the empty object 84 00. The last length is
             // 1 although sec3 holds three bytes, so only 01 may follow tag 86; the inner length
             // is then 2 + 4 + 3 = 9.
             return Sent<NIMBACardUpdateKeyAttributesApdu>(uint8_t{0x11}, nullptr, 0u, P(prop),
                                                           L(prop), P(sec3), 1u);
         },
         {"80 E8 91 00 0C 62 81 09 84 00 85 02 0A 0B 86 01 01"}},
        {"ExternalAuth",
         [] { return Sent<NIMBACardExternalAuthApdu>(uint8_t{0x11}, P(kD), L(kD), nullptr, 0u); },
         {"80 82 00 91 02 D1 D2"}},
        {"ExternalAuth second",
         [] { return Sent<NIMBACardExternalAuthApdu>(uint8_t{0x11}, P(kD), L(kD), P(kE), L(kE)); },
         {"80 82 01 91 03 D1 D2 E1"}},
        {"ExternalAuthAndGetTicket",
         [] { return Sent<NIMBACardExternalAuthAndGetTicketApdu>(uint8_t{0x11}, P(kD), L(kD)); },
         {"80 82 02 91 02 D1 D2 00"}},
        {"ExternalAuthTicket",
         [] {
             // The ticket is passed without a length and goes in front of the data with no tag
             // between them, so the length 05 is four ticket bytes plus one data byte.
             return Sent<NIMBACardExternalAuthTicketApdu>(uint8_t{0x11}, P(kTicket), P(kE), L(kE));
         },
         {"80 82 03 91 05 71 72 73 74 E1"}},
        {"InternalAuth key 0",
         [] { return Sent<NIMBACardInternalAuthApdu>(uint8_t{0}, P(kD), L(kD), P(kE), L(kE)); },
         {"80 88 01 00 03 D1 D2 E1 00"}},
        {"InternalAuth",
         [] { return Sent<NIMBACardInternalAuthApdu>(uint8_t{0x91}, P(kD), L(kD), nullptr, 0u); },
         {"80 88 00 91 02 D1 D2 00"}},
        {"VerifyPIN",
         [] { return Sent<NIMBACardVerifyPINApdu>(uint8_t{0x11}, P(kPin), L(kPin)); },
         {"00 20 00 91 04 31 32 33 34"}},
        {"VerifyPIN no PIN",
         [] { return Sent<NIMBACardVerifyPINApdu>(uint8_t{0x11}, nullptr, 0u); },
         {"00 20 00 91"}},
        {"SecureVerifyPIN",
         [] { return Sent<NIMBACardSecureVerifyPINApdu>(uint8_t{0x11}, P(kPin), L(kPin)); },
         {"80 20 00 91 04 31 32 33 34"}},
        {"VerifyPINAndGetTicket",
         [] { return Sent<NIMBACardVerifyPINAndGetTicketApdu>(uint8_t{0x11}, P(kPin), L(kPin)); },
         {"00 20 02 91 04 31 32 33 34 00"}},
        {"SecureVerifyPINAndGetTicket",
         [] {
             // The secure form differs from the plain one only in the first byte, 80 in place of
             // 00. Both end in 00, which the plain VerifyPIN lacks, because the ticket comes back
             // as reply data.
             return Sent<NIMBACardSecureVerifyPINAndGetTicketApdu>(uint8_t{0x11}, P(kPin), L(kPin));
         },
         {"80 20 02 91 04 31 32 33 34 00"}},
        {"VerifyTicket",
         [] { return Sent<NIMBACardVerifyTicketApdu>(uint8_t{0x11}, P(kTicket), nullptr, 0u); },
         {"00 20 03 91 04 71 72 73 74"}},
        {"VerifyBioTicket",
         [] { return Sent<NIMBACardVerifyBioTicketApdu>(uint8_t{0x11}, P(kTicket), P(kE), L(kE)); },
         {"00 22 03 91 05 71 72 73 74 E1"}},
        {"UnlockKey", [] { return Sent<NIMBACardUnlockKeyApdu>(uint8_t{0x11}); }, {"80 2C 00 11"}},
        {"ResetRetryCounter",
         [] {
             // The two values are joined without tags or lengths, E1 and then D1 D2, so the split
             // between them cannot be read from the command itself.
             return Sent<NIMBACardResetRetryCounterApdu>(uint8_t{0x11}, P(kE), L(kE), P(kD), L(kD));
         },
         {"00 2C 00 11 03 E1 D1 D2"}},
        {"ResetRetryCounter second only",
         [] {
             // The pointer is valid but the length is zero: the length decides whether the first
             // value is sent, and only the two bytes of the second remain.
             return Sent<NIMBACardResetRetryCounterApdu>(uint8_t{0x11}, P(kE), 0u, P(kD), L(kD));
         },
         {"00 2C 00 11 02 D1 D2"}},
        {"DeleteBioFingers",
         [] { return Sent<NIMBACardDeleteBioFingersApdu>(uint8_t{0x11}, P(kD), L(kD)); },
         {"80 24 00 91 06 62 04 EA 02 D1 D2"}},
        {"DeleteBioFingers 10",
         [&] { return Sent<NIMBACardDeleteBioFingersApdu>(uint8_t{0x11}, P(fingers10), 10u); },
         {"80 24 00 91 0E 62 0C EA 0A 01 02 03 04 05 06 07 08 09 0A"}},
        {"GenerateKeyPair",
         [] { return Sent<NIMBACardGenerateKeyPairApdu>(uint8_t{2}, uint8_t{0x11}, nullptr, 0u); },
         {"00 47 00 91 06 AC 81 03 80 01 02"}},
        {"GenerateKeyPair data",
         [] { return Sent<NIMBACardGenerateKeyPairApdu>(uint8_t{2}, uint8_t{0x11}, P(kD), L(kD)); },
         {"00 47 00 91 0B AC 81 08 80 01 02 81 81 02 D1 D2"}},
        {"GenerateSMKeyPair",
         [] { return Sent<NIMBACardGenerateSMKeyPairApdu>(); },
         {"80 46 00 00"}},
        {"GenerateECCMKeyPair",
         [] {
             const Bytes a = {1}, b = {2, 3}, d = {4}, e = {5};
             // An absent middle parameter is kept as the empty object 92 00 so the sequence stays
             // complete. The lengths add up to 3 + 4 + 2 + 3 + 3 = 15, which is 0F. The tags jump
             // from 93 to 95.
             return Sent<NIMBACardGenerateECCMKeyPairApdu>(P(a), 1u, P(b), 2u, nullptr, 0u, P(d),
                                                           1u, P(e), 1u);
         },
         {"80 46 00 01 0F 90 01 01 91 02 02 03 92 00 93 01 04 95 01 05"}},
        {"GetPublicKey marked",
         [] { return Sent<NIMBACardGetPublicKeyApdu>(uint8_t{1}, uint8_t{0x11}); },
         {"80 48 00 91 00"}},
        {"GetPublicKey",
         [] { return Sent<NIMBACardGetPublicKeyApdu>(uint8_t{0}, uint8_t{0x11}); },
         {"80 48 00 11 00"}},
        {"GetECCPublicData a c",
         [] { return Sent<NIMBACardGetECCPublicDataApdu>(uint8_t{1}, uint8_t{5}, uint8_t{1}); },
         {"80 48 00 80 00"}},
        {"GetECCPublicData b",
         [] { return Sent<NIMBACardGetECCPublicDataApdu>(uint8_t{0}, uint8_t{5}, uint8_t{0}); },
         {"80 48 10 05 00"}},
        {"GetBioPublicData",
         [] { return Sent<NIMBACardGetBioPublicDataApdu>(uint8_t{3}, uint8_t{7}); },
         {"80 48 07 03 00"}},
        {"EstablishSharedSecret",
         [] { return Sent<NIMBACardEstablishSharedSecretApdu>(uint8_t{0x11}, P(kE), L(kE)); },
         {"80 4A 00 91 01 E1 00"}},
        {"Sign with prefix",
         [&] {
             // The prefix is sent before the input although it is passed after it. Together they
             // hold 15 + 20 = 35 bytes, 23 in hexadecimal, and the header 80 81 23 raises the
             // command's length to 38, or 26. Without a prefix the figures are 14 and 17.
             return Sent<NIMBACardSignApdu>(uint8_t{0x11}, P(input), L(input), P(prefix),
                                            L(prefix));
         },
         {"00 2A 9E 11 26 80 81 23 " + hexString(prefix) + " " + hexString(input) + " 00"}},
        {"Sign",
         [&] { return Sent<NIMBACardSignApdu>(uint8_t{0x11}, P(input), L(input), nullptr, 0u); },
         {"00 2A 9E 11 17 80 81 14 " + hexString(input) + " 00"}},
        {"Verify",
         [] {
             const Bytes d = {1, 2, 3, 4}, s = {5, 6, 7, 8};
             // Each object is three header bytes and four value bytes, so the template holds 14,
             // or 0E, and the command 17. That total is written as 11 in hexadecimal and stands
             // right after the key reference, which happens to be 11 too.
             return Sent<NIMBACardVerifyApdu>(uint8_t{0x11}, P(d), 4u, P(s), 4u);
         },
         {"00 2A 00 11 11 62 81 0E 80 81 04 01 02 03 04 9E 81 04 05 06 07 08"}},
        {"Encrypt",
         [] { return Sent<NIMBACardEncryptApdu>(uint8_t{0x11}, P(kD), L(kD)); },
         {"00 2A 82 11 05 80 81 02 D1 D2 00"}},
        {"Decrypt",
         [] { return Sent<NIMBACardDecryptApdu>(uint8_t{0x11}, P(kD), L(kD)); },
         {"00 2A 80 11 05 82 81 02 D1 D2 00"}},
        {"OpenSecureMessaging",
         [] { return Sent<NIMBACardOpenSecureMessagingApdu>(P(kE), L(kE)); },
         {"80 86 00 00 01 E1 00"}},
        {"OpenECCSecureMessaging",
         [] { return Sent<NIMBACardOpenECCSecureMessagingApdu>(P(kE), L(kE)); },
         {"80 86 00 01 01 E1 00"}},
        {"CloseSecureMessaging",
         [] { return Sent<NIMBACardCloseSecureMessagingApdu>(); },
         {"80 86 FF FF"}},
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists every row that differs.
    for (const Golden& g : table)
        EXPECT_EQ(g.run(), g.want) << g.name;
}

// Explicit lengths are 81 LL below 256 (also below 128) and 82 HH LL from 256 on.
TEST(CommandBytes, ExplicitLengths)
{
    // 255 is the last size that fits the one-byte form and 256 the first that needs two bytes, so
    // the pair sits on both sides of the switch.
    const Bytes b255 = Seq(255), b256 = Seq(256);
    // The substring lengths count characters, not bytes: three bytes in hexadecimal with blanks
    // take 8 characters, and the four bytes checked in the next line take 11.
    EXPECT_EQ(Field<NIMBACardEncryptApdu>(uint8_t{1}, P(b255), 255u).substr(0, 8), "80 81 FF");
    EXPECT_EQ(Field<NIMBACardEncryptApdu>(uint8_t{1}, P(b256), 256u).substr(0, 11), "80 82 01 00");
    // A single byte still gets the form 81 01, not the bare length 01. The final 00 is the value,
    // because the sequence starts at 0.
    EXPECT_EQ(Field<NIMBACardDecryptApdu>(uint8_t{1}, P(b256), 1u), "82 81 01 00");
}

// Constructors take this as a pointer without a length and use a fixed number of bytes: 14 for
// keys, 12 for a DF, and 8 for binary files and DOFs. It must therefore stay at least as long as
// the largest of these.
const Bytes kSec14 = Seq(14, 0xC0);

TEST(CommandBytes, FileTemplates)
{
    const Bytes name = {'N', 'A', 'M', 'E'};
    // The DF rows expect the first twelve bytes of the shared attributes and the binary and DOF
    // rows the first eight, so a constructor that takes the wrong number fails on both the length
    // byte and the content.
    const std::string sec12 = hexString(Bytes(kSec14.begin(), kSec14.begin() + 12));
    const std::string sec8 = hexString(Bytes(kSec14.begin(), kSec14.begin() + 8));
    // Unlike the Golden rows, the results here are computed while the table is being built. An
    // exception from one constructor therefore ends the test before any row is compared.
    struct Case {
        const char* name;
        std::string got, want;
    };
    // The DF length 1F is 3 + 4 + 4 + 6 + 14 = 31 for the objects 8A, 83, 80, 84 and 86. Dropping
    // the name takes away six bytes and gives 19. The DOF constructor receives a size like the
    // others, but no 80 object appears in its template, so its length is 3 + 4 + 10 = 17, or 11.
    const std::vector<Case> cases = {
        {"DF",
         Field<NIMBACardCreateDFApdu>(uint16_t{0x2F01}, uint16_t{0x0100}, P(name), 4u, P(kSec14)),
         "62 81 1F 8A 01 04 83 02 2F 01 80 02 01 00 84 04 4E 41 4D 45 86 0C " + sec12},
        {"DF no name",
         Field<NIMBACardCreateDFApdu>(uint16_t{0x2F01}, uint16_t{0x0100}, nullptr, 0u, P(kSec14)),
         "62 81 19 8A 01 04 83 02 2F 01 80 02 01 00 86 0C " + sec12},
        {"Binary",
         Field<NIMBACardCreateBinaryApdu>(uint16_t{0x2F01}, uint16_t{0x0100}, P(name), 4u,
                                          P(kSec14)),
         "62 81 1B 8A 01 04 83 02 2F 01 80 02 01 00 84 04 4E 41 4D 45 86 08 " + sec8},
        {"DOF",
         Field<NIMBACardCreateDOFApdu>(uint16_t{0x2F01}, uint16_t{0x0100}, nullptr, 0u, P(kSec14)),
         "62 81 11 8A 01 04 83 02 2F 01 86 08 " + sec8},
        {"DOF name",
         Field<NIMBACardCreateDOFApdu>(uint16_t{0x2F01}, uint16_t{0x0100}, P(name), 4u, P(kSec14)),
         "62 81 17 8A 01 04 83 02 2F 01 84 04 4E 41 4D 45 86 08 " + sec8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    // The template was compared above, so only the header is looked at here. The length 1C is the
    // 25 bytes of the unnamed DF template plus its three header bytes. The third header byte tells
    // the kinds apart: 38 for a DF, 01 for a binary file, 39 for a DOF.
    EXPECT_EQ(
        Sent<NIMBACardCreateDFApdu>(uint16_t{0x2F01}, uint16_t{0x0100}, nullptr, 0u, P(kSec14))
            .at(0)
            .substr(0, 14),
        "00 E0 38 00 1C");
    EXPECT_EQ(Sent<NIMBACardCreateBinaryApdu>(uint16_t{1}, uint16_t{1}, nullptr, 0u, P(kSec14))
                  .at(0)
                  .substr(0, 11),
              "00 E0 01 00");
    EXPECT_EQ(Sent<NIMBACardCreateDOFApdu>(uint16_t{1}, uint16_t{1}, nullptr, 0u, P(kSec14))
                  .at(0)
                  .substr(0, 11),
              "00 E0 39 00");
}

// Key objects: 62 L, 8A 01 04, 83 02 00 k, 80 02 size, [84 name], 85 proprietary, 86 0E sec, key data.
std::string KeyTemplate(const std::string& length, const std::string& key, const std::string& size,
                        const std::string& name, const std::string& proprietary,
                        const std::string& keyData)
{
    // The length is passed in as written by each row and not calculated here, so the expected
    // value stays independent of the code under test. It covers everything after itself, key data
    // included: for the plain PIN 3 + 4 + 4 + 16 + 16 + 6 = 49, which is 31.
    std::string s = "62 " + length + " 8A 01 04 83 02 00 " + key + " 80 02 " + size + " ";
    // The name argument carries its own tag and length. An empty one must add nothing, not even
    // the blank, or the string would contain two blanks in a row and match no output.
    if (!name.empty())
        s += name + " ";
    return s + proprietary + " 86 0E " + hexString(kSec14) + " " + keyData;
}

TEST(CommandBytes, KeyObjectTemplates)
{
    // The eight-byte DES row uses only the first half of des16, and the AES row reuses it whole.
    // When a public RSA key is created without an exponent, the 90 object is still written, with
    // three zero bytes, so its template is as long as the one with e. The key size 0x0800 is sent
    // as given, although the modulus here has only four bytes.
    const Bytes name = {'K'}, des16 = Seq(16, 0xD0), e = hexBytes("01 00 01"), n = Seq(4, 0xA0),
                d = Seq(4, 0xB0);
    // The biometric rows show a dependency between the two data inputs. With public data the order
    // is 83, 84, 81, 82. Without it the private data is left out even though it was passed, and
    // the device object 84 moves in front of 83, so the inner length falls from 10 to 08.
    const Bytes p = Seq(4, 0x50), q = Seq(4, 0x60), dev = {'D', 'E', 'V'}, priv = {0x77, 0x78},
                pub = {0x88, 0x89};
    const Bytes c1 = {0x01}, c2 = {0x02}, c3 = {0x03}, c4 = {0x04}, c5 = {0x05};
    // At 300 bytes both lengths need the two-byte form. The value is 01 2C, and the template is 34
    // bytes of leading objects, a four-byte header and the value: 34 + 4 + 300 = 338, or 01 52.
    const Bytes expr300 = Seq(300);
    // The five curve objects take 15 bytes and are common to the ECC rows, so the empty private
    // key has inner length 0F. The public part adds four bytes for 13. The private key adds four
    // more for 17, with its 96 object placed before 97 although the public part is passed first.
    const std::string curve = "90 01 01 91 01 02 92 01 03 93 01 04 95 01 05";
    struct Case {
        const char* name;
        std::string got, want;
    };
    // Two retry or flag style arguments share one byte through their low halves: in the PIN rows
    // 0x12 and 0x13 become 23, and in the DES rows 3 and 4 become 34. Rows with 0xF2, or with 0x13
    // and 0x24, expect the same results, which shows that the high halves are dropped. The
    // variants with a ticket set 80 in the first proprietary byte, so the DES value 01 becomes 81,
    // and secure verify adds 40 to make C0.
    const std::vector<Case> cases = {
        {"PIN",
         Field<NIMBACardCreatePINApdu>(uint8_t{0x11}, nullptr, 0u, uint8_t{0x12}, uint8_t{0x13},
                                       uint8_t{0x14}, uint8_t{0x15}, uint8_t{0x16}, uint8_t{0x17},
                                       uint8_t{0x18}, uint8_t{0x19}, uint8_t{0x1A}, uint8_t{0x1B},
                                       uint8_t{0x1C}, P(kPin), 4u, P(kSec14)),
         KeyTemplate("81 31", "11", "00 04", "", "85 0E 00 01 00 00 23 14 15 16 17 18 19 1A 1B 1C",
                     "81 04 31 32 33 34")},
        {"PIN with ticket and name",
         Field<NIMBACardCreatePINWithTicketApdu>(
             uint8_t{0x11}, P(name), 1u, uint8_t{0x12}, uint8_t{0x13}, uint8_t{0x14}, uint8_t{0x15},
             uint8_t{0x16}, uint8_t{0x17}, uint8_t{0x18}, uint8_t{0x19}, uint8_t{0x1A},
             uint8_t{0x1B}, uint8_t{0x1C}, P(kPin), 4u, P(kSec14)),
         KeyTemplate("81 34", "11", "00 04", "84 01 4B",
                     "85 0E 80 01 00 00 23 14 15 16 17 18 19 1A 1B 1C", "81 04 31 32 33 34")},
        {"PIN with ticket and secure verify",
         Field<NIMBACardCreatePINWithTicketAndSecureVerifyApdu>(
             uint8_t{0x11}, nullptr, 0u, uint8_t{0xF2}, uint8_t{0x13}, uint8_t{0x14}, uint8_t{0x15},
             uint8_t{0x16}, uint8_t{0x17}, uint8_t{0x18}, uint8_t{0x19}, uint8_t{0x1A},
             uint8_t{0x1B}, uint8_t{0x1C}, P(kPin), 4u, P(kSec14)),
         KeyTemplate("81 31", "11", "00 04", "", "85 0E C0 01 00 00 23 14 15 16 17 18 19 1A 1B 1C",
                     "81 04 31 32 33 34")},
        {"logical expression of 300 bytes",
         Field<NIMBACardCreateLogicalExpressionApdu>(uint8_t{0x05}, nullptr, 0u, P(expr300), 300u,
                                                     P(kSec14)),
         KeyTemplate("82 01 52", "05", "01 2C", "", "85 05 00 01 0F 00 A3",
                     "81 82 01 2C " + hexString(expr300))},
        {"DES",
         Field<NIMBACardCreateDESKeyApdu>(uint8_t{0x11}, uint8_t{0x22}, nullptr, 0u, uint8_t{0x03},
                                          uint8_t{0x04}, P(des16), 16u, P(kSec14)),
         KeyTemplate("81 34", "11", "00 10", "", "85 05 01 22 10 00 34",
                     "82 10 " + hexString(des16))},
        {"DES with ticket",
         Field<NIMBACardCreateDESKeyWithTicketApdu>(uint8_t{0x11}, uint8_t{0x22}, nullptr, 0u,
                                                    uint8_t{0x13}, uint8_t{0x24}, P(des16), 8u,
                                                    P(kSec14)),
         KeyTemplate("81 2C", "11", "00 08", "", "85 05 81 22 10 00 34",
                     "82 08 " + hexString(Bytes(des16.begin(), des16.begin() + 8)))},
        {"AES",
         Field<NIMBACardCreateAESKeyApdu>(uint8_t{0x11}, uint8_t{0x22}, nullptr, 0u, uint8_t{0x03},
                                          uint8_t{0x04}, P(des16), 16u, P(kSec14)),
         KeyTemplate("81 34", "11", "00 10", "", "85 05 01 22 11 00 34",
                     "82 10 " + hexString(des16))},
        {"biometric key",
         Field<NIMBACardCreateBiometricKeyApdu>(uint8_t{0x11}, uint8_t{0x22}, nullptr, 0u,
                                                uint8_t{3}, uint8_t{4}, P(dev), 3u, P(priv), 2u,
                                                P(pub), 2u, P(kSec14)),
         KeyTemplate("81 34", "11", "00 00", "", "85 05 80 22 01 00 34",
                     "EA 10 83 01 01 84 03 44 45 56 81 02 77 78 82 02 88 89")},
        {"biometric key without public data",
         Field<NIMBACardCreateBiometricKeyApdu>(uint8_t{0x11}, uint8_t{0x22}, nullptr, 0u,
                                                uint8_t{3}, uint8_t{4}, P(dev), 3u, P(priv), 2u,
                                                nullptr, 0u, P(kSec14)),
         KeyTemplate("81 2C", "11", "00 00", "", "85 05 80 22 01 00 34",
                     "EA 08 84 03 44 45 56 83 01 01")},
        {"public RSA",
         Field<NIMBACardCreatePublicRSAKeyApdu>(uint8_t{0x11}, uint16_t{0x0800}, uint8_t{1},
                                                uint8_t{2}, nullptr, 0u, uint8_t{3}, uint8_t{4},
                                                P(e), 3u, P(n), 4u, P(kSec14)),
         KeyTemplate("81 2F", "11", "08 00", "", "85 05 04 01 20 02 34",
                     "71 0B 90 03 01 00 01 91 04 A0 A1 A2 A3")},
        {"public RSA without exponent",
         Field<NIMBACardCreatePublicRSAKeyApdu>(uint8_t{0x11}, uint16_t{0x0800}, uint8_t{1},
                                                uint8_t{2}, nullptr, 0u, uint8_t{3}, uint8_t{4},
                                                nullptr, 0u, P(n), 4u, P(kSec14)),
         KeyTemplate("81 2F", "11", "08 00", "", "85 05 04 01 20 02 34",
                     "71 0B 90 03 00 00 00 91 04 A0 A1 A2 A3")},
        {"private RSA",
         Field<NIMBACardCreatePrivateRSAKeyApdu>(uint8_t{0x11}, uint16_t{0x0800}, uint8_t{1},
                                                 uint8_t{2}, nullptr, 0u, uint8_t{3}, uint8_t{4},
                                                 P(e), 3u, P(p), 4u, P(kSec14)),
         KeyTemplate("81 2F", "11", "08 00", "", "85 05 04 01 20 02 34",
                     "71 0B 90 03 01 00 01 93 04 50 51 52 53")},
        {"private RSA 2",
         Field<NIMBACardCreatePrivateRSAKey2Apdu>(uint8_t{0x11}, uint16_t{0x0800}, uint8_t{1},
                                                  uint8_t{2}, nullptr, 0u, uint8_t{3}, uint8_t{4},
                                                  P(d), 4u, P(n), 4u, P(kSec14)),
         KeyTemplate("81 30", "11", "08 00", "", "85 05 04 01 20 02 34",
                     "71 0C 92 04 B0 B1 B2 B3 91 04 A0 A1 A2 A3")},
        {"private RSA 3",
         Field<NIMBACardCreatePrivateRSAKey3Apdu>(uint8_t{0x11}, uint16_t{0x0800}, uint8_t{1},
                                                  uint8_t{2}, nullptr, 0u, uint8_t{3}, uint8_t{4},
                                                  P(e), 3u, P(d), 4u, P(n), 4u, P(kSec14)),
         KeyTemplate("81 35", "11", "08 00", "", "85 05 04 01 20 02 34",
                     "71 11 90 03 01 00 01 92 04 B0 B1 B2 B3 91 04 A0 A1 A2 A3")},
        {"private CRT RSA",
         Field<NIMBACardCreatePrivateCRTRSAKeyApdu>(
             uint8_t{0x11}, uint16_t{0x0800}, uint8_t{1}, uint8_t{2}, nullptr, 0u, uint8_t{3},
             uint8_t{4}, P(e), 3u, P(n), 4u, P(p), 4u, P(q), 4u, P(kSec14)),
         KeyTemplate("81 3B", "11", "08 00", "", "85 05 05 01 20 02 34",
                     "71 17 90 03 01 00 01 91 04 A0 A1 A2 A3 93 04 50 51 52 53 94 04 60 61 62 63")},
        {"public ECC",
         Field<NIMBACardCreatePublicECCKeyApdu>(uint8_t{0x11}, uint16_t{0x0100}, uint8_t{1},
                                                uint8_t{2}, nullptr, 0u, uint8_t{3}, uint8_t{4},
                                                P(c1), 1u, P(c2), 1u, P(c3), 1u, P(c4), 1u, P(c5),
                                                1u, P(pub), 2u, P(kSec14)),
         KeyTemplate("81 37", "11", "01 00", "", "85 05 03 02 01 00 34",
                     "E1 13 " + curve + " 97 02 88 89")},
        {"private ECC",
         Field<NIMBACardCreatePrivateECCKeyApdu>(uint8_t{0x11}, uint16_t{0x0100}, uint8_t{1},
                                                 uint8_t{2}, nullptr, 0u, uint8_t{3}, uint8_t{4},
                                                 P(c1), 1u, P(c2), 1u, P(c3), 1u, P(c4), 1u, P(c5),
                                                 1u, P(pub), 2u, P(priv), 2u, P(kSec14)),
         KeyTemplate("81 3B", "11", "01 00", "", "85 05 03 02 01 00 34",
                     "E1 17 " + curve + " 96 02 77 78 97 02 88 89")},
        {"empty private ECC",
         Field<NIMBACardCreateEmptyPrivateECCKeyApdu>(
             uint8_t{0x11}, uint16_t{0x0100}, uint8_t{1}, uint8_t{2}, nullptr, 0u, uint8_t{3},
             uint8_t{4}, P(c1), 1u, P(c2), 1u, P(c3), 1u, P(c4), 1u, P(c5), 1u, P(kSec14)),
         KeyTemplate("81 33", "11", "01 00", "", "85 05 03 02 01 00 34", "E1 0F " + curve)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    // Field cannot see the header, so one key is also sent. The length 37 is the AES template of
    // 34 plus its three header bytes, and 08 in the third byte marks the key object.
    EXPECT_EQ(Sent<NIMBACardCreateAESKeyApdu>(uint8_t{0x11}, uint8_t{0x22}, nullptr, 0u, uint8_t{3},
                                              uint8_t{4}, P(des16), 16u, P(kSec14))
                  .at(0)
                  .substr(0, 14),
              "00 E0 08 00 37");
}

TEST(CommandBytes, ValueChangesAndFingerprints)
{
    // The RSA rows expect the template length as a bare byte, 62 0B, whereas the PIN, DES and AES
    // rows expect the explicit form, 62 81 06. The two encodings must not be unified, as the exact
    // bytes are compared.
    const Bytes e = hexBytes("01 00 01"), n = Seq(4, 0xA0), d = Seq(4, 0xB0), p = Seq(4, 0x50),
                q = Seq(4, 0x60);
    // The bio array is passed with lengths 1, 2 and 4, so the expected output also shows that the
    // given length is respected and not the array's size.
    const Bytes des8 = Seq(8, 0xD0), aes16 = Seq(16, 0xE0), dev = {'D'}, bio = {1, 2, 3, 4};
    const std::vector<Golden> table = {
        {"ChangePIN",
         [] { return Sent<NIMBACardChangePINApdu>(uint8_t{0x11}, P(kPin), L(kPin)); },
         {"80 24 00 91 09 62 81 06 81 04 31 32 33 34"}},
        {"ChangeDESKey",
         [&] { return Sent<NIMBACardChangeDESKeyApdu>(uint8_t{0x11}, P(des8), 8u); },
         {"80 24 00 91 0D 62 81 0A 82 08 " + hexString(des8)}},
        {"ChangeAESKey",
         [&] { return Sent<NIMBACardChangeAESKeyApdu>(uint8_t{0}, P(aes16), 16u); },
         {"80 24 00 00 15 62 81 12 82 10 " + hexString(aes16)}},
        {"ChangePublicRSAKey",
         [&] { return Sent<NIMBACardChangePublicRSAKeyApdu>(uint8_t{0x11}, P(e), 3u, P(n), 4u); },
         {"80 24 00 91 0D 62 0B 90 03 01 00 01 91 04 A0 A1 A2 A3"}},
        {"ChangePrivateRSAKey",
         [&] { return Sent<NIMBACardChangePrivateRSAKeyApdu>(uint8_t{0x11}, P(e), 3u, P(p), 4u); },
         {"80 24 00 91 0D 62 0B 90 03 01 00 01 93 04 50 51 52 53"}},
        {"ChangePrivateRSAKey2",
         [&] { return Sent<NIMBACardChangePrivateRSAKey2Apdu>(uint8_t{0x11}, P(d), 4u, P(n), 4u); },
         {"80 24 00 91 0E 62 0C 92 04 B0 B1 B2 B3 91 04 A0 A1 A2 A3"}},
        {"ChangePrivateRSAKey3",
         [&] {
             // The objects follow the argument order e, d, n, which puts tag 92 before 91. Their
             // sizes 5 + 6 + 6 make 17, or 11, and the two-byte template header brings the command
             // to 13.
             return Sent<NIMBACardChangePrivateRSAKey3Apdu>(uint8_t{0x11}, P(e), 3u, P(d), 4u, P(n),
                                                            4u);
         },
         {"80 24 00 91 13 62 11 90 03 01 00 01 92 04 B0 B1 B2 B3 91 04 A0 A1 A2 A3"}},
        {"ChangePrivateCRTRSAKey",
         [&] {
             // The four objects take 5 + 6 + 6 + 6 = 23 bytes, or 17. With the short template
             // header the command's data is 25 bytes, or 19.
             return Sent<NIMBACardChangePrivateCRTRSAKeyApdu>(uint8_t{0x11}, P(e), 3u, P(n), 4u,
                                                              P(p), 4u, P(q), 4u);
         },
         {"80 24 00 91 19 62 17 90 03 01 00 01 91 04 A0 A1 A2 A3 93 04 50 51 52 53 94 04 60 61 62 "
          "63"}},
        {"ChangeBiometricKey",
         [&] {
             // The private and public parts read the same array with lengths 2 and 1, so they
             // appear as 81 02 01 02 and 82 01 01. The number 2 goes into object 83, which comes
             // ahead of the device object 84.
             return Sent<NIMBACardChangeBiometricKeyApdu>(uint8_t{0x11}, uint8_t{2}, P(dev), 1u,
                                                          P(bio), 2u, P(bio), 1u);
         },
         {"80 24 00 91 0F 62 0D 83 01 02 84 01 44 81 02 01 02 82 01 01"}},
        {"VerifyBio",
         [&] { return Sent<NIMBACardVerifyBioApdu>(uint8_t{0x11}, uint8_t{2}, P(bio), 4u); },
         {"00 22 00 91 0B 62 09 83 01 02 81 04 01 02 03 04"}},
        {"VerifyBio empty",
         [] { return Sent<NIMBACardVerifyBioApdu>(uint8_t{0x11}, uint8_t{2}, nullptr, 0u); },
         {"00 22 00 91 07 62 05 83 01 02 81 00"}},
        {"VerifyBioAndGetTicket",
         [&] {
             // The template is the one VerifyBio sends. Only the third header byte, 02, and the
             // closing 00 that asks for the ticket are different.
             return Sent<NIMBACardVerifyBioAndGetTicketApdu>(uint8_t{0x11}, uint8_t{2}, P(bio), 4u);
         },
         {"00 22 02 91 0B 62 09 83 01 02 81 04 01 02 03 04 00"}},
    };
    for (const Golden& g : table)
        EXPECT_EQ(g.run(), g.want) << g.name;
}

// Constructors refuse before anything is sent.
TEST(CommandArguments, Refusals)
{
    // The two kinds map to the two exception types. Absent required input mostly counts as Missing
    // and a size out of range as Invalid, but a biometric key without a device is expected to be
    // Invalid.
    enum Kind { Missing, Invalid };
    // The buffer is as long as the largest length used below, 65536, one more than a 16-bit length
    // can hold. Every oversized length therefore describes memory that exists, and a constructor
    // that failed to refuse would not read past the end.
    const Bytes big = Seq(65536), sec = kSec14;
    struct Case {
        const char* name;
        // Building the temporary is the whole action: no talker is involved, so the refusal has to
        // come from the constructor and cannot wait until send.
        std::function<void()> build;
        Kind kind;
    };
    // The constructors are called directly here, so plain literals convert to the parameter types
    // and need no uint8_t{...}. A null pointer is not the only way to be Missing:
    // ExternalAuthAndGetTicket gets a valid pointer with length 0. For ReadBinary, offset 0xFFFF
    // with length 2 would need a byte at 0x10000, and with a short identifier only one offset byte
    // is left, so 256 does not fit.
    const std::vector<Case> cases = {
        {"PutData without data", [] { NIMBACardPutDataApdu(1, nullptr, 0); }, Missing},
        {"ExternalAuth without data", [] { NIMBACardExternalAuthApdu(1, nullptr, 0, P(kE), 1); },
         Missing},
        {"ExternalAuthAndGetTicket without data",
         [] { NIMBACardExternalAuthAndGetTicketApdu(1, P(kE), 0); }, Missing},
        {"ExternalAuthTicket without data",
         [] { NIMBACardExternalAuthTicketApdu(1, P(kTicket), nullptr, 0); }, Missing},
        {"ExternalAuthTicket without ticket",
         [] { NIMBACardExternalAuthTicketApdu(1, nullptr, P(kE), 1); }, Missing},
        {"InternalAuth without data", [] { NIMBACardInternalAuthApdu(1, nullptr, 0, nullptr, 0); },
         Missing},
        {"VerifyTicket without ticket", [] { NIMBACardVerifyTicketApdu(1, nullptr, P(kE), 1); },
         Missing},
        {"DeleteBioFingers 11", [&] { NIMBACardDeleteBioFingersApdu(1, big.data(), 11); }, Invalid},
        {"ECCM c1 of 257",
         [&] {
             // Only one length is wrong in each of the three ECCM rows, and the other parameters
             // are absent, which is allowed. The matching limits of 256, 512 and 257 are accepted
             // at the end of this test.
             NIMBACardGenerateECCMKeyPairApdu(big.data(), 257, nullptr, 0, nullptr, 0, nullptr, 0,
                                              nullptr, 0);
         },
         Invalid},
        {"ECCM c4 of 513",
         [&] {
             NIMBACardGenerateECCMKeyPairApdu(nullptr, 0, nullptr, 0, nullptr, 0, big.data(), 513,
                                              nullptr, 0);
         },
         Invalid},
        {"ECCM c5 of 258",
         [&] {
             NIMBACardGenerateECCMKeyPairApdu(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                              big.data(), 258);
         },
         Invalid},
        {"attribute name of 128",
         [&] { NIMBACardUpdateFileAttributesApdu(1, big.data(), 128, nullptr, 0); }, Invalid},
        {"attribute template over 100",
         [&] { NIMBACardUpdateDFAttributesApdu(1, big.data(), 60, big.data(), 36); }, Invalid},
        {"key attribute template over 100",
         [&] {
             // The limit of 100 includes the headers: 40 + 40 + 12 bytes of values, two header
             // bytes for each of three objects and three for the template make 101. One byte less
             // is accepted below.
             NIMBACardUpdateKeyAttributesApdu(1, big.data(), 40, big.data(), 40, big.data(), 12);
         },
         Invalid},
        {"Sign input beyond 65535", [&] { NIMBACardSignApdu(1, big.data(), 65536, nullptr, 0); },
         Invalid},
        {"CreateDF name of 17", [&] { NIMBACardCreateDFApdu(1, 1, big.data(), 17, P(sec)); },
         Invalid},
        {"CreateBinary without security attributes",
         [] { NIMBACardCreateBinaryApdu(1, 1, nullptr, 0, nullptr); }, Missing},
        {"CreatePIN of 17",
         [&] {
             // Apart from the PIN length the arguments are acceptable, so the exception can only
             // come from the 17 bytes.
             NIMBACardCreatePINApdu(1, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, big.data(), 17,
                                    P(sec));
         },
         Invalid},
        {"CreatePIN without PIN",
         [&] {
             NIMBACardCreatePINApdu(1, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0,
                                    P(sec));
         },
         Missing},
        {"CreatePIN name of 17",
         [&] {
             // The PIN is valid here, so it is the 17-byte name that must cause the refusal.
             NIMBACardCreatePINApdu(1, big.data(), 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, P(kPin), 4,
                                    P(sec));
         },
         Invalid},
        {"CreateLogicalExpression without expression",
         [&] { NIMBACardCreateLogicalExpressionApdu(1, nullptr, 0, nullptr, 0, P(sec)); }, Missing},
        {"DES key of 7",
         [&] { NIMBACardCreateDESKeyApdu(1, 0, nullptr, 0, 0, 0, big.data(), 7, P(sec)); },
         Invalid},
        {"DES key of 25",
         [&] {
             // This goes through the ticket variant, so the upper DES limit is checked there,
             // while the lower limit is checked on the plain one.
             NIMBACardCreateDESKeyWithTicketApdu(1, 0, nullptr, 0, 0, 0, big.data(), 25, P(sec));
         },
         Invalid},
        {"DES key absent",
         [&] { NIMBACardCreateDESKeyApdu(1, 0, nullptr, 0, 0, 0, nullptr, 0, P(sec)); }, Missing},
        {"AES key of 15",
         [&] { NIMBACardCreateAESKeyApdu(1, 0, nullptr, 0, 0, 0, big.data(), 15, P(sec)); },
         Invalid},
        {"AES key of 33",
         [&] { NIMBACardCreateAESKeyApdu(1, 0, nullptr, 0, 0, 0, big.data(), 33, P(sec)); },
         Invalid},
        {"biometric key without device",
         [&] {
             NIMBACardCreateBiometricKeyApdu(1, 0, nullptr, 0, 0, 0, nullptr, 0, P(kE), 1, P(kE), 1,
                                             P(sec));
         },
         Invalid},
        {"RSA modulus of 513",
         [&] {
             // The one-byte exponent is acceptable, which leaves the modulus length of 513 as the
             // reason for the refusal.
             NIMBACardCreatePublicRSAKeyApdu(1, 1, 0, 0, nullptr, 0, 0, 0, P(kE), 1, big.data(),
                                             513, P(sec));
         },
         Invalid},
        {"RSA exponent of 9",
         [&] { NIMBACardChangePublicRSAKeyApdu(1, big.data(), 9, big.data(), 4); }, Invalid},
        {"CRT partial primes of 769",
         [&] {
             // Only the last length is too large; the modulus and the first prime are four bytes
             // each, so the check has to cover the second prime as well.
             NIMBACardChangePrivateCRTRSAKeyApdu(1, P(kE), 1, big.data(), 4, big.data(), 4,
                                                 big.data(), 769);
         },
         Invalid},
        {"ChangePIN absent", [] { NIMBACardChangePINApdu(1, nullptr, 0); }, Missing},
        {"ChangeDESKey of 7", [&] { NIMBACardChangeDESKeyApdu(1, big.data(), 7); }, Invalid},
        {"ChangeAESKey absent", [] { NIMBACardChangeAESKeyApdu(1, nullptr, 0); }, Missing},
        {"ChangeBiometricKey without device",
         [] { NIMBACardChangeBiometricKeyApdu(1, 1, nullptr, 0, nullptr, 0, nullptr, 0); },
         Invalid},
        {"VerifyBio data beyond 10000", [&] { NIMBACardVerifyBioApdu(1, 1, big.data(), 10001); },
         Invalid},
        {"ReadBinary with a short identifier past 255", [] { NIMBACardReadBinaryApdu(256, 1, 5); },
         Invalid},
        {"ReadBinary past the last offset", [] { NIMBACardReadBinaryApdu(0xFFFF, 2, 0); }, Invalid},
        {"UpdateBinary with a short identifier past 255",
         [&] { NIMBACardUpdateBinaryApdu(300, 5, big.data(), 1); }, Invalid},
    };
    for (const Case& c : cases) {
        // The exception type is part of what is checked: a refusal with the wrong one of the two
        // types fails the row.
        if (c.kind == Missing) {
            EXPECT_THROW(c.build(), NIMBALib::MissingParametersError) << c.name;
        } else {
            EXPECT_THROW(c.build(), NIMBALib::InvalidParametersError) << c.name;
        }
    }
    // The limits themselves are accepted.
    EXPECT_NO_THROW(NIMBACardCreateDFApdu(1, 1, big.data(), 16, P(sec)));
    EXPECT_NO_THROW(NIMBACardCreateDESKeyApdu(1, 0, nullptr, 0, 0, 0, big.data(), 24, P(sec)));
    EXPECT_NO_THROW(NIMBACardCreateAESKeyApdu(1, 0, nullptr, 0, 0, 0, big.data(), 32, P(sec)));
    // With 11 bytes in the last object the sum is 3 + 42 + 42 + 13 = 100, exactly the limit.
    EXPECT_NO_THROW(
        NIMBACardUpdateKeyAttributesApdu(1, big.data(), 40, big.data(), 40, big.data(), 11));
    // Three different maxima are reached in a single call, so an exception here does not say which
    // of them was refused.
    EXPECT_NO_THROW(NIMBACardGenerateECCMKeyPairApdu(big.data(), 256, nullptr, 0, nullptr, 0,
                                                     big.data(), 512, big.data(), 257));
}

TEST(CommandTrace, PrintCmdNames)
{
    // The name to be printed is stored as literal text because it does not follow the class name
    // in every case: NIMBACardSignApdu prints SignApdu, and OneChunkReadBinaryApdu prints
    // ReadBinaryApdu.
    struct Case {
        std::function<void(uint8_t*, uint32_t*)> print;
        const char* want;
    };
    const std::vector<Case> cases = {
        {[](uint8_t* b, uint32_t* l) {
             NIMBACardSignApdu(1, nullptr, 0, nullptr, 0).printCmd(b, l);
         },
         "SignApdu\r\n"},
        {[](uint8_t* b, uint32_t* l) {
             // A real ticket is needed even though only the name is printed, since the constructor
             // throws without one.
             NIMBACardVerifyTicketApdu(1, P(kTicket), nullptr, 0).printCmd(b, l);
         },
         "NIMBACardVerifyTicketApdu\r\n"},
        {[](uint8_t* b, uint32_t* l) { OneChunkReadBinaryApdu(0, 0).printCmd(b, l); },
         "ReadBinaryApdu\r\n"},
        {[](uint8_t* b, uint32_t* l) { NIMBACardGetCapabilitiesApdu(0).printCmd(b, l); },
         "NIMBACardGetCapabilitiesApdu\r\n"},
    };
    for (const Case& c : cases) {
        uint8_t buffer[64];
        // The filler is deliberately not zero. In a cleared buffer the check for the terminating
        // zero would pass even if printCmd wrote none.
        std::memset(buffer, 0xEE, sizeof buffer);
        // Starting at 3 shows that the length is both input and output: the text is added at that
        // position and the length grows by the text. For SignApdu with its line end that is 3 + 10
        // = 13.
        uint32_t length = 3;
        c.print(buffer, &length);
        const std::string want = c.want;
        EXPECT_EQ(length, 3 + want.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 3, want.size()), want);
        EXPECT_EQ(buffer[3 + want.size()], 0) << "terminated, not counted";
    }
    uint32_t length = 0;
    // A null buffer means that no trace is wanted: the call must neither write nor advance the
    // length. The other tests rely on this kind of call when they pass nullptr to send.
    NIMBACardSignApdu(1, nullptr, 0, nullptr, 0).printCmd(nullptr, &length);
    EXPECT_EQ(length, 0u);
}

// ---- chunked transfers ----

Bytes Answer(const Bytes& data, uint16_t sw)
{
    // The argument is copied first, so the shared test blocks can be used for several answers
    // without collecting status bytes.
    Bytes a = data;
    // The status word goes high byte first, so 0x6158 becomes 61 58.
    a.push_back(static_cast<uint8_t>(sw >> 8));
    a.push_back(static_cast<uint8_t>(sw));
    return a;
}

// Each row pairs the card's answers with the commands they should provoke, in order. An sfi of 0
// means that no short identifier is used and both offset bytes are sent.
struct ReadCase {
    const char* name;
    uint16_t offset, length;
    uint8_t sfi;
    std::vector<Bytes> answers;
    std::vector<std::string> commands;
    std::size_t bytes; // bytes in the reply before the status word
    // This is the status the object reports at the end, which can differ from the card's last one:
    // a read that has all 512 bytes reports 0x9000 even though the last answer said 0x6110.
    uint16_t status;
};

TEST(ReadBinary, ChunksAndEndings)
{
    // Each block starts again at 0, so every answer can be compared from its own beginning,
    // wherever it lands in the reply.
    const Bytes b256 = Seq(256), b88 = Seq(88), b32 = Seq(32), b6 = Seq(6);
    // A chunk asks for at most 256 bytes, written as 00, so 600 becomes 256 + 256 + 88 with 88
    // sent as 58, and the offset moves from 0x0100 to 0x0200 and 0x0300. A 61xx status continues
    // the read while bytes are still wanted, and 0x9000 ends it early. After a short answer of 32
    // out of 64 the next command starts at 0x20 and asks for the remaining 0x20. With identifier 5
    // the third header byte is 0x85 and the fourth holds the offset.
    const std::vector<ReadCase> cases = {
        {"600 bytes in three chunks",
         0x0100,
         600,
         0,
         {Answer(b256, 0x6100), Answer(b256, 0x6158), Answer(b88, 0x9000)},
         {"00 B0 01 00 00", "00 B0 02 00 00", "00 B0 03 00 58"},
         600,
         0x9000},
        {"the card ends after the first chunk",
         0x0100,
         600,
         0,
         {Answer(b256, 0x9000)},
         {"00 B0 01 00 00"},
         256,
         0x9000},
        {"short identifier", 0x10, 32, 5, {Answer(b32, 0x9000)}, {"00 B0 85 10 20"}, 32, 0x9000},
        {"a complete read whose last chunk says more",
         0,
         512,
         0,
         {Answer(b256, 0x6100), Answer(b256, 0x6110)},
         {"00 B0 00 00 00", "00 B0 01 00 00"},
         512,
         0x9000},
        {"short answers move the offset by what came",
         0,
         64,
         0,
         {Answer(b32, 0x6120), Answer(b32, 0x9000)},
         {"00 B0 00 00 40", "00 B0 00 20 20"},
         64,
         0x9000},
        {"surplus bytes are dropped", 0, 4, 0, {Answer(b6, 0x9000)}, {"00 B0 00 00 04"}, 4, 0x9000},
        {"an error ends the read",
         0,
         600,
         0,
         {Answer(b256, 0x6100), Answer({}, 0x6A82)},
         {"00 B0 00 00 00", "00 B0 01 00 00"},
         256,
         0x6A82},
        {"nothing asked for", 0, 0, 0, {}, {}, 0, 0x9000},
    };
    for (const ReadCase& c : cases) {
        // The assertions below do not print the row's name themselves, so the trace is what
        // identifies the failing row.
        SCOPED_TRACE(c.name);
        ScriptedTalker talker;
        // The second member of each script entry is the transmit result. It is 0 in this test even
        // for the row with 0x6A82, because a refusal by the card is still a successful transfer.
        for (const Bytes& a : c.answers)
            talker.script.push_back({a, 0});
        NIMBACardReadBinaryApdu read(c.offset, c.length, c.sfi);
        // A card error therefore also returns 0 from send; callers have to look at status() to
        // learn how the read ended.
        ASSERT_EQ(read.send(talker, nullptr, nullptr), 0);
        std::vector<std::string> sent;
        for (const Bytes& b : talker.sent)
            sent.push_back(hexString(b));
        EXPECT_EQ(sent, c.commands);
        EXPECT_EQ(read.status(), c.status);
        // The reply always carries the status word after the data, so even a read of zero bytes
        // leaves two bytes. The check is an ASSERT because the comparison below walks through the
        // reply by index.
        ASSERT_EQ(read.reply().size(), c.bytes + 2);
        // The bytes arrive in order: every answer above counts up from 0.
        for (std::size_t i = 0, at = 0; i < c.answers.size() && at < c.bytes; ++i) {
            // Taking off 2 removes the answer's status word, and the minimum stops at the bytes
            // that should be kept: of the six surplus bytes in the four-byte row only four are
            // compared.
            const std::size_t n = std::min(c.answers[i].size() - 2, c.bytes - at);
            EXPECT_TRUE(std::equal(c.answers[i].begin(), c.answers[i].begin() + n,
                                   read.reply().begin() + at));
            at += n;
        }
    }
}

TEST(ReadBinary, Failures)
{
    { // A transmit failure ends the read with the talker's code and keeps nothing.
        ScriptedTalker talker;
        // The first chunk succeeds on purpose, so there is already data in hand that has to be
        // discarded when the second one fails.
        talker.script.push_back({Answer(Seq(256), 0x6100), 0});
        talker.script.push_back({{}, static_cast<int32_t>(0x80100016)});
        NIMBACardReadBinaryApdu read(0, 600, 0);
        EXPECT_EQ(read.send(talker, nullptr, nullptr), static_cast<int32_t>(0x80100016));
        // Unlike a card error, which keeps the bytes read so far and adds the status, a transmit
        // failure leaves not even a status word.
        EXPECT_TRUE(read.reply().empty());
    }
    { // "More data" with no data would ask for the same chunk for ever.
        ScriptedTalker talker;
        talker.answer("61 10");
        NIMBACardReadBinaryApdu read(0, 100, 0);
        EXPECT_THROW(read.send(talker, nullptr, nullptr), NIMBALib::TransmitFailedError);
        // The single command proves that the object gave up at once and did not repeat the
        // request.
        EXPECT_EQ(talker.sent.size(), 1u);
    }
    { // A short-identifier read whose next chunk would start past offset 255.
        ScriptedTalker talker;
        talker.script.push_back({Answer(Seq(32), 0x6120), 0});
        // The start 0xF0 fits one byte, so the constructor accepts it. The card then delivers 32
        // bytes, which moves the next offset to 240 + 32 = 272, too large for the one offset byte
        // of this form.
        NIMBACardReadBinaryApdu read(0xF0, 0x40, 5);
        EXPECT_THROW(read.send(talker, nullptr, nullptr), NIMBALib::InvalidParametersError);
        // The first command has already gone out, because where the next chunk starts depends on
        // how much the card returns. A write knows its chunks beforehand and can refuse earlier.
        EXPECT_EQ(talker.sent.size(), 1u);
    }
    { // An object transfers once.
        ScriptedTalker talker;
        NIMBACardReadBinaryApdu read(0, 2, 0);
        talker.script.push_back({Answer({1, 2}, 0x9000), 0});
        ASSERT_EQ(read.send(talker, nullptr, nullptr), 0);
        EXPECT_THROW(read.send(talker, nullptr, nullptr), NIMBALib::TransmitFailedError);
        // The refused second send must leave the first result untouched, status word included.
        EXPECT_EQ(Bytes(read.reply().begin(), read.reply().end()), Bytes({1, 2, 0x90, 0x00}));
    }
}

TEST(ReadBinary, TraceWritesOneLinePerChunk)
{
    ScriptedTalker talker;
    talker.script.push_back({Answer(Seq(256), 0x6100), 0});
    talker.script.push_back({Answer(Seq(256), 0x6100), 0});
    talker.script.push_back({Answer(Seq(88), 0x9000), 0});
    // Three lines of 16 characters need 48 bytes plus a terminator, so the buffer has ample room;
    // send is given no buffer size that it could check.
    uint8_t trace[256] = {};
    uint32_t length = 0;
    NIMBACardReadBinaryApdu read(0, 600, 0);
    ASSERT_EQ(read.send(talker, trace, &length), 0);
    // The string is built from the reported length, so this checks both the text and that each
    // chunk appended after the previous one.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(trace), length),
              "ReadBinaryApdu\r\nReadBinaryApdu\r\nReadBinaryApdu\r\n");
}

// The two size limits and the secure messaging flag are copied to the talker, since the write
// takes its chunk size from the connection and not from its own arguments.
struct WriteCase {
    const char* name;
    uint32_t maxRequest, maxReply;
    bool sm;
    uint8_t sfi;
    uint16_t offset;
    uint32_t length;
    std::vector<std::pair<uint16_t, std::size_t>> chunks; // offset and size of each command
};

TEST(UpdateBinary, Chunks)
{
    // The rows fit a chunk of the request size less 10, capped at 250, or at 230 under secure
    // messaging. A limit of 150 gives 140 + 140 + 20 for 300 bytes, while 600 and 65535 both give
    // 250. With a short identifier 300 bytes are still possible, because the last chunk starts at
    // 250 and that fits one byte.
    const std::vector<WriteCase> cases = {
        {"600 bytes at 600/600",
         600,
         600,
         false,
         0,
         0x10,
         600,
         {{0x10, 250}, {0x10 + 250, 250}, {0x10 + 500, 100}}},
        {"600 bytes under secure messaging",
         600,
         600,
         true,
         0,
         0x10,
         600,
         {{0x10, 230}, {0x10 + 230, 230}, {0x10 + 460, 140}}},
        {"sizes of 150",
         150,
         600,
         false,
         0,
         0x10,
         300,
         {{0x10, 140}, {0x10 + 140, 140}, {0x10 + 280, 20}}},
        {"one chunk", 65535, 65535, false, 0, 0x10, 250, {{0x10, 250}}},
        {"short identifier", 600, 600, false, 5, 0, 300, {{0, 250}, {250, 50}}},
        {"nothing to write", 600, 600, false, 0, 0x10, 0, {}},
    };
    const Bytes data = Seq(600);
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTalker talker;
        talker.maxRequest = c.maxRequest;
        talker.maxReply = c.maxReply;
        talker.sm = c.sm;
        // The short identifier is the second argument here, but the third for
        // NIMBACardReadBinaryApdu. Both are integers, so a swap would compile.
        NIMBACardUpdateBinaryApdu write(c.offset, c.sfi, data.data(), c.length);
        ASSERT_EQ(write.send(talker, nullptr, nullptr), 0);
        // This holds for the empty write too: no command is sent, and the object still reports
        // success.
        EXPECT_EQ(write.status(), 0x9000);
        // An ASSERT is needed because the loop below indexes the sent commands by the expected
        // count.
        ASSERT_EQ(talker.sent.size(), c.chunks.size());
        // This is the position in the source data, counted from 0, whereas the offset in the
        // command starts at the file offset, such as 0x10.
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const Bytes& cmd = talker.sent[i];
            const uint16_t offset = c.chunks[i].first;
            const std::size_t n = c.chunks[i].second;
            // The third byte is either the identifier with its top bit set, 5 becoming 0x85, or
            // the high offset byte. The second chunk of the first row starts at 0x10 + 250 = 266,
            // so its header is 00 D6 01 0A FA.
            const Bytes head = {0x00, 0xD6,
                                c.sfi ? static_cast<uint8_t>(c.sfi | 0x80)
                                      : static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset), static_cast<uint8_t>(n)};
            // Five header bytes and the data are all there is: a write expects no reply data, so
            // no closing length byte may follow.
            ASSERT_EQ(cmd.size(), 5 + n);
            EXPECT_EQ(Bytes(cmd.begin(), cmd.begin() + 5), head) << i;
            EXPECT_TRUE(std::equal(cmd.begin() + 5, cmd.end(), data.begin() + at)) << i;
            at += n;
        }
    }
}

TEST(UpdateBinary, Failures)
{
    const Bytes data = Seq(600);
    { // A refused chunk ends the write with the card's status.
        ScriptedTalker talker;
        talker.answer("90 00");
        talker.answer("6A 82");
        NIMBACardUpdateBinaryApdu write(0, 0, data.data(), 600);
        // As with reads, a refusal by the card is not a transmit error, so send returns 0 and only
        // the status tells of it.
        ASSERT_EQ(write.send(talker, nullptr, nullptr), 0);
        // The 600 bytes would need three chunks at 250 each. Two commands show that the write
        // stopped at the refused one; the first chunk stays written.
        EXPECT_EQ(talker.sent.size(), 2u);
        EXPECT_EQ(write.status(), 0x6A82);
    }
    { // A transmit failure is returned as it is.
        ScriptedTalker talker;
        talker.script.push_back({{}, static_cast<int32_t>(0x80100016)});
        NIMBACardUpdateBinaryApdu write(0, 0, data.data(), 600);
        EXPECT_EQ(write.send(talker, nullptr, nullptr), static_cast<int32_t>(0x80100016));
    }
    { // Sizes that leave no room.
        // Ten bytes are set aside from the request size. A size of 10 leaves nothing for data, and
        // 9 is less than the reserve, where an unsigned subtraction would wrap round to a huge
        // chunk size.
        for (uint32_t size : {9u, 10u}) {
            ScriptedTalker talker;
            talker.maxRequest = size;
            NIMBACardUpdateBinaryApdu write(0, 0, data.data(), 10);
            EXPECT_THROW(write.send(talker, nullptr, nullptr), NIMBALib::TransmitFailedError)
                << size;
            // The sizes are checked before the first transfer, so the card is not left with a
            // partly written file.
            EXPECT_TRUE(talker.sent.empty());
        }
    }
    { // A short-identifier write whose last chunk would start past offset 255: nothing is sent.
        ScriptedTalker talker;
        // Chunks of 250 would start at 0, 250 and 500, and 500 does not fit the single offset
        // byte. The constructor cannot tell, because the chunk size is known only once a talker is
        // given.
        NIMBACardUpdateBinaryApdu write(0, 5, data.data(), 600);
        EXPECT_THROW(write.send(talker, nullptr, nullptr), NIMBALib::InvalidParametersError);
        // Refusing before the first chunk matters for a write: the first two chunks would have
        // been accepted and the file left half changed.
        EXPECT_TRUE(talker.sent.empty());
    }
    { // An object transfers once.
        ScriptedTalker talker;
        NIMBACardUpdateBinaryApdu write(0, 0, data.data(), 4);
        ASSERT_EQ(write.send(talker, nullptr, nullptr), 0);
        EXPECT_THROW(write.send(talker, nullptr, nullptr), NIMBALib::TransmitFailedError);
        // The count stays at one, so the second call was refused before it reached the talker and
        // the data was not written twice.
        EXPECT_EQ(talker.sent.size(), 1u);
    }
}

} // namespace
