// The PIN entry dialogs behind zetLogin: VerifyPinSig (a PIN) and VerifyPin3Des (the answer to a
// card's challenge), driven through the library's entry as the token library calls it.
#include "DialogDriver.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QRect>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// ---- VerifyPinSig ----

enum class Variant { Signature, Admin, User };
// Close, Escape, CloseWindow and Cancelled all lead to PB_STATUS_ABORT, Removed to
// PB_STATUS_REMOVED. VerifyTicked ticks the check box first and turns PB_STATUS_OK into
// PB_STATUS_OK_CHANGE.
enum class End { Verify, VerifyTicked, Close, Escape, CloseWindow, Removed, Cancelled };

// One row of the PIN test. p11UserType, isSO, pinType and hidePIN go into the record; the rest is
// what the user does and what must come out. Rows fill the fields by position.
struct SigCase {
    const char* name;
    Host host;
    // Chooses the variant together with isSO: 3 gives Signature; otherwise isSO true gives Admin
    // and false gives User.
    int p11UserType;
    bool isSO;
    int pinType;
    bool hidePIN;
    QString typed; // what the user types into the PIN field
    End end;
    Variant variant; // the variant shown
    int status;      // the record's status afterwards
    // Measured with strlen, so an expected PIN must not contain a zero byte. nullptr differs from
    // an empty string, which would expect a terminator and size 0.
    const char* pin; // the PIN bytes written (nullptr: pin_data and its size untouched)
};

void PrintTo(const SigCase& c, std::ostream* os)
{
    *os << c.name;
}

// This table and the next two are indexed by the value of Variant (Signature 0, Admin 1, User 2),
// so their order must follow the enumerators.
const char* const kTitle[] = {"Verify Signature PIN", "Verify Admin PIN", "Verify User PIN"};
const char* const kPrompt[] = {"Enter Your Signature PIN (Generate keys)", "Enter Your Admin PIN",
                               "Enter Your User PIN"};
// Searched for as part of the style sheet. The extension belongs to the search text:
// "zetPinVer.bmp" is not contained in "zetPinVerDs.bmp", while "zetPinVer" alone would match all
// three.
const char* const kPicture[] = {"zetPinVerDs.bmp", "zetPinVerAdmin.bmp", "zetPinVer.bmp"};

QString Repeat(const char* unit, int n)
{
    QString s;
    for (int i = 0; i < n; ++i)
        s += QString::fromUtf8(unit);
    return s;
}

const QString k63 = Repeat("7", 63);
const QString k64 = Repeat("7", 64);
// The globals of a file are initialised in the order they are defined, so the strings used by
// kSigCases must stand above it. The table keeps a pointer into this string's buffer, so the
// string must stay unchanged while the tests run.
const std::string k63Bytes(63, '7');

// A PIN is written as the low byte of each UTF-16 unit. In LatinAndBeyond U+00E9 gives E9, U+0101
// gives 01 and x stays x, three bytes in all. The two hidden rows differ: in the signature variant
// the field is locked, in the user variant it still takes "9999", yet neither writes a PIN.
const SigCase kSigCases[] = {
    {"UserAscii", Host::WithApp, 1, false, 1, false, "1234", End::Verify, Variant::User,
     PB_STATUS_OK, "1234"},
    {"UserChangeAfter", Host::WithoutApp, 1, false, 1, false, "4711", End::VerifyTicked,
     Variant::User, PB_STATUS_OK_CHANGE, "4711"},
    {"AdminClose", Host::WithApp, 0, true, 1, false, "87654321", End::Close, Variant::Admin,
     PB_STATUS_ABORT, nullptr},
    // p11UserType 3 comes before isSO.
    {"SignatureBeforeAdminEscape", Host::WithoutApp, 3, true, 1, false, "1111", End::Escape,
     Variant::Signature, PB_STATUS_ABORT, nullptr},
    {"PinAndFingerAsPinCloseWindow", Host::WithApp, 1, false, 5, false, "2222", End::CloseWindow,
     Variant::User, PB_STATUS_ABORT, nullptr},
    {"PinAndFingerFourVerify", Host::WithoutApp, 1, false, 4, false, "2468", End::Verify,
     Variant::User, PB_STATUS_OK, "2468"},
    {"CardRemoved", Host::WithoutApp, 1, false, 1, false, "1357", End::Removed, Variant::User,
     PB_STATUS_REMOVED, nullptr},
    {"CancelledByHost", Host::WithApp, 1, true, 1, false, "1357", End::Cancelled, Variant::Admin,
     PB_STATUS_ABORT, nullptr},
    {"HiddenSignaturePin", Host::WithApp, 3, false, 1, true, "", End::Verify, Variant::Signature,
     PB_STATUS_OK, nullptr},
    {"HiddenPinInUserVariantWritesNone", Host::WithoutApp, 1, false, 1, true, "9999", End::Verify,
     Variant::User, PB_STATUS_OK, nullptr},
    {"LatinAndBeyond", Host::WithApp, 1, false, 1, false, QString::fromUtf8("\xC3\xA9\xC4\x81x"),
     End::Verify, Variant::User, PB_STATUS_OK, "\xE9\x01x"},
    // U+1F511 is two code units, D83D DD11: two bytes.
    {"OutsideTheBmp", Host::WithoutApp, 1, false, 1, false, QString::fromUtf8("a\xF0\x9F\x94\x91"),
     End::Verify, Variant::User, PB_STATUS_OK, "a\x3D\x11"},
    {"SixtyThreeOfSixtyFour", Host::WithApp, 1, false, 1, false, k64, End::Verify, Variant::User,
     PB_STATUS_OK, k63Bytes.c_str()},
    {"PinTheCardWouldRefuseIsPassedOn", Host::WithApp, 1, false, 1, false, "1", End::Verify,
     Variant::User, PB_STATUS_OK, "1"},
};

class VerifyPinSigCases : public ::testing::TestWithParam<SigCase> {};

TEST_P(VerifyPinSigCases, VariantEndAndRecord)
{
    const SigCase& c = GetParam();
    zetVerifyData data = PatternedVerifyData();
    data.p11UserType = c.p11UserType;
    data.isSO = c.isSO;
    data.pinType = c.pinType;
    data.hidePIN = c.hidePIN;
    zetVerifyData expected;
    // Taken once the inputs are set, so that expected differs from data only by what the test
    // itself changes below.
    std::memcpy(static_cast<void*>(&expected), &data, sizeof data);
    const int v = static_cast<int>(c.variant);
    bool fieldEnabled = true;
    QString fieldText;
    std::vector<Step> steps;
    // The step captures the locals by reference. That works because it runs inside Drive, while
    // they are still alive.
    steps.push_back({"VerifyPinSig", [&](QWidget* d) {
                         EXPECT_EQ(d->windowTitle(), QString::fromLatin1(kTitle[v]));
                         EXPECT_EQ(TextOf(d, "label_2"), QString::fromLatin1(kPrompt[v]));
                         EXPECT_EQ(TextOf(d, "label"), QStringLiteral("ZET Test Token"));
                         EXPECT_EQ(ShownOf(d, "checkBox"), c.variant == Variant::User);
                         EXPECT_TRUE(StyleOf(d, "graphicsView").contains(kPicture[v]));
                         // zetLogin records the slot while its dialog is open; the tool's
                         // build does not.
                         EXPECT_EQ(*Api().m_iLastSlotId, ToolBuild() ? 0 : 7);
                         // Both are kept from before any typing, since the checks on them come
                         // after Drive, when the dialog no longer exists.
                         fieldEnabled = EnabledOf(d, "lineEdit");
                         fieldText = TextOf(d, "lineEdit");
                         // The tool's build ties "Verify" to the text in the field. The asterisks
                         // of the hidden signature PIN count as text, so the button is enabled
                         // there although nothing was typed.
                         if (ToolBuild()) {
                             EXPECT_EQ(EnabledOf(d, "pushButton_2"), !fieldText.isEmpty());
                         }
                         SavePicture(d, std::string("VerifyPinSig_") + c.name);
                         if (fieldEnabled)
                             Type(d, "lineEdit", c.typed);
                         // Only SixtyThreeOfSixtyFour gets here: 64 sevens are typed and the last
                         // one is dropped.
                         if (c.typed.size() > 63) { // the field takes 63 characters
                             EXPECT_EQ(TextOf(d, "lineEdit").size(), 63);
                         }
                         // Each branch has to end the dialog, because zetLogin does not return
                         // while it is open.
                         switch (c.end) {
                         case End::Verify:
                             Click(d, "pushButton_2");
                             break;
                         case End::VerifyTicked:
                             Click(d, "checkBox");
                             Click(d, "pushButton_2");
                             break;
                         case End::Close:
                             Click(d, "pushButton");
                             break;
                         case End::Escape:
                             PressKey(d, Qt::Key_Escape);
                             break;
                         case End::CloseWindow:
                             d->close();
                             break;
                         case End::Removed:
                             // The event must come from new: postEvent takes ownership and Qt
                             // deletes it after delivery. The number 1001 lies in the range from
                             // QEvent::User (1000) up, which Qt leaves to applications.
                             QCoreApplication::postEvent(d, new QEvent(QEvent::Type(1001)));
                             break;
                         case End::Cancelled:
                             // Called from inside the dialog's own step, so while zetLogin is
                             // still running further up the stack.
                             Api().zetCancelDialog(0);
                             break;
                         }
                     }});
    const bool result = Drive(
        c.host, [&] { return Api().zetLogin(data); }, Api().m_VerifyPinSig, steps);
    EXPECT_TRUE(result) << "zetLogin answers true whatever the user did";
    EXPECT_EQ(*Api().m_VerifyPinSig, nullptr);
    // The slot recorded while the dialog was open must not remain after the call, whichever way
    // the dialog ended.
    EXPECT_EQ(*Api().m_iLastSlotId, 0);
    // Only the signature variant locks the field for a hidden PIN and fills it with asterisks;
    // with hidePIN in the user variant the field starts enabled.
    if (c.hidePIN && c.variant == Variant::Signature) {
        EXPECT_FALSE(fieldEnabled);
        EXPECT_EQ(fieldText, QStringLiteral("****************"));
    } else {
        EXPECT_TRUE(fieldEnabled);
    }
    expected.status = c.status;
    // Types 4 and 5 are rewritten to 1 in the caller's record, and this stays so when the user
    // gives up: PinAndFingerAsPinCloseWindow passes 5, aborts, and still expects 1.
    if (c.pinType == 4 || c.pinType == 5)
        expected.pinType = 1;
    if (c.pin != nullptr) {
        const size_t n = std::strlen(c.pin);
        // The terminator is copied too but not counted in the size: 63 sevens change 64 bytes of
        // pin_data and give size 63. Bytes after the terminator must keep their pattern.
        std::memcpy(expected.pin_data, c.pin, n + 1);
        expected.pin_data_size = static_cast<long>(n);
    }
    ExpectSameRecord(data, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, VerifyPinSigCases, ::testing::ValuesIn(kSigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty field: the library's "Verify" writes an empty PIN; the tool's stays disabled until
// text is typed and again once it is erased.
TEST(VerifyPinSig, EmptyField)
{
    zetVerifyData data = PatternedVerifyData();
    zetVerifyData expected;
    std::memcpy(static_cast<void*>(&expected), &data, sizeof data);
    std::vector<Step> steps;
    steps.push_back({"VerifyPinSig", [&](QWidget* d) {
                         // The library's build finishes here with one click; the steps below are
                         // for the tool's build.
                         if (!ToolBuild()) {
                             EXPECT_TRUE(EnabledOf(d, "pushButton_2"));
                             Click(d, "pushButton_2");
                             return;
                         }
                         EXPECT_FALSE(EnabledOf(d, "pushButton_2"));
                         Type(d, "lineEdit", "5");
                         EXPECT_TRUE(EnabledOf(d, "pushButton_2"));
                         // Sent to the field and not to the dialog, since it is the field that
                         // erases its last character.
                         PressKey(d->findChild<QWidget*>("lineEdit"), Qt::Key_Backspace);
                         EXPECT_FALSE(EnabledOf(d, "pushButton_2"));
                         Click(d, "pushButton_2"); // disabled: nothing happens
                         // The disabled button has not ended the dialog, so it is closed here,
                         // which makes the status PB_STATUS_ABORT.
                         Click(d, "pushButton");
                     }});
    EXPECT_TRUE(Drive(
        Host::WithApp, [&] { return Api().zetLogin(data); }, Api().m_VerifyPinSig, steps));
    if (ToolBuild()) {
        expected.status = PB_STATUS_ABORT;
    } else {
        expected.status = PB_STATUS_OK;
        // An empty PIN still counts as written: the first byte becomes the terminator and the size
        // 0. This is unlike an abort, where both keep their old values.
        expected.pin_data[0] = 0;
        expected.pin_data_size = 0;
    }
    ExpectSameRecord(data, expected);
}

// A label of 32 bytes without a zero byte is shown as exactly those bytes (Latin-1).
TEST(VerifyPinSig, LabelOfThirtyTwoBytes)
{
    zetVerifyData data = PatternedVerifyData();
    // No zero byte is left in the array, so code that looked for a terminator would read past it.
    // A run of E9 is not valid UTF-8 either, so decoding the label that way would not give these
    // characters.
    std::memset(data.label_data, 0xE9, sizeof data.label_data);
    data.label_data[0] = 'Z';
    QString shown;
    std::vector<Step> steps;
    steps.push_back({"VerifyPinSig", [&](QWidget* d) {
                         shown = TextOf(d, "label");
                         Click(d, "pushButton");
                     }});
    Drive(
        Host::WithApp, [&] { return Api().zetLogin(data); }, Api().m_VerifyPinSig, steps);
    // One Z and 31 times U+00E9 make the 32 characters; a longer text would mean that bytes behind
    // the label were read.
    EXPECT_EQ(shown, QStringLiteral("Z") + QString(31, QChar(0xE9)));
}

// pinType 3 (biometric only) shows nothing and answers false at once.
TEST(VerifyPinSig, BiometricOnlyShowsNothing)
{
    for (Host host : {Host::WithApp, Host::WithoutApp}) {
        zetVerifyData data = PatternedVerifyData();
        data.pinType = 3;
        zetVerifyData expected;
        std::memcpy(static_cast<void*>(&expected), &data, sizeof data);
        // The empty step list means that no dialog is expected. The false answer sets this case
        // apart from a cancelled dialog, which also ends in PB_STATUS_ABORT but answers true.
        EXPECT_FALSE(Drive(host, [&] { return Api().zetLogin(data); }, Api().m_VerifyPinSig, {}));
        expected.status = PB_STATUS_ABORT;
        ExpectSameRecord(data, expected);
        EXPECT_EQ(*Api().m_iLastSlotId, 0);
    }
}

// The card-removed event posted by another thread (as a card watch of the host would) to the
// exported dialog global.
TEST(VerifyPinSig, CardRemovedFromAnotherThread)
{
    // This test calls zetLogin directly, without Drive and without an application of its own, so
    // nothing but the watcher's event ends the dialog.
    zetVerifyData data = PatternedVerifyData();
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        QDialog* dialog = nullptr;
        // The pointer is written by the thread in zetLogin and read here, hence the atomic load,
        // repeated every 2 ms. The finished flag stops the loop if zetLogin returns before a
        // dialog was seen; otherwise join would wait forever.
        while (!finished.load() &&
               (dialog = __atomic_load_n(Api().m_VerifyPinSig, __ATOMIC_ACQUIRE)) == nullptr)
            usleep(2000);
        // Null here means that the loop was stopped by finished. postEvent may be called from any
        // thread and the event is handled in the dialog's thread; sendEvent would run the handler
        // in this one.
        if (dialog != nullptr)
            QCoreApplication::postEvent(dialog, new QEvent(QEvent::Type(1001)));
    });
    EXPECT_TRUE(Api().zetLogin(data));
    // Must be set before join, since the watcher may still be polling.
    finished.store(true);
    watcher.join();
    EXPECT_EQ(data.status, PB_STATUS_REMOVED);
    // The application that the dialog needed was not made by this test, and none may be left once
    // zetLogin has returned.
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

// ---- VerifyPin3Des ----

enum class Answer { Verify, Close, Enter, Removed, Cancelled };

// One row of the challenge test. Rows with a size other than 8 expect both warnings, because the
// hex text then also has a length other than 16: 7 bytes give 14 digits.
struct ChallengeCase {
    const char* name;
    Host host;
    // The challenge size put into the record. Sizes from 0 to 31 are accepted; the rows with -1
    // and 32 expect an empty challenge field and a disabled "Verify".
    long chalSize;
    QString response;
    Answer answer;
    bool sizeWarning; // "zetData.chal_data_size != 8"
    bool textWarning; // "Error str of challenge != 16"
    int status;
    // Read as hex after blanks are removed, so a blank may group the digits and their case does
    // not matter.
    const char* respHex; // the answer bytes (nullptr: not written)
};

void PrintTo(const ChallengeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Digits are taken in pairs. FifteenDigitsDropTheLast gives 12 34 56 78 9A BC DE, seven bytes, and
// the single f is lost. NonHexCountsAsZero reads zz as 00 and 1g as 10, then goes on with 01.
// EnterPressesClose types a complete response and still expects an abort without an answer.
const ChallengeCase kChallengeCases[] = {
    {"SixteenUpperDigits", Host::WithApp, 8, "0123456789ABCDEF", Answer::Verify, false, false,
     PB_STATUS_OK, "0123456789ABCDEF"},
    {"SixteenLowerDigits", Host::WithoutApp, 8, "0123456789abcdef", Answer::Verify, false, false,
     PB_STATUS_OK, "0123456789ABCDEF"},
    {"FifteenDigitsDropTheLast", Host::WithApp, 8, "123456789abcdef", Answer::Verify, false, false,
     PB_STATUS_OK, "123456789ABCDE"},
    // The size counts the digits without the blanks.
    {"BlanksAreSkipped", Host::WithoutApp, 8, "01 23 45 67 89 ab cd ef", Answer::Verify, false,
     false, PB_STATUS_OK, "0123456789ABCDEF"},
    {"NonHexCountsAsZero", Host::WithApp, 8, "zz1g0123456789ab", Answer::Verify, false, false,
     PB_STATUS_OK, "0010 0123456789AB"},
    {"SixtyFourDigits", Host::WithApp, 8, QString(64, QChar('f')) + "f", Answer::Verify, false,
     false, PB_STATUS_OK, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"EnterPressesClose", Host::WithApp, 8, "0123456789abcdef", Answer::Enter, false, false,
     PB_STATUS_ABORT, nullptr},
    {"Close", Host::WithoutApp, 8, "0123", Answer::Close, false, false, PB_STATUS_ABORT, nullptr},
    {"CardRemoved", Host::WithoutApp, 8, "0123", Answer::Removed, false, false, PB_STATUS_REMOVED,
     nullptr},
    {"CancelledByHost", Host::WithApp, 8, "0123", Answer::Cancelled, false, false, PB_STATUS_ABORT,
     nullptr},
    {"SevenBytes", Host::WithApp, 7, "0102030405060708", Answer::Verify, true, true, PB_STATUS_OK,
     "0102030405060708"},
    {"ThirtyOneBytes", Host::WithApp, 31, "a1", Answer::Verify, true, true, PB_STATUS_OK, "A1"},
    {"ThirtyTwoBytesRefused", Host::WithApp, 32, "a1", Answer::Verify, true, true, PB_STATUS_ABORT,
     nullptr},
    {"NegativeSizeRefused", Host::WithApp, -1, "a1", Answer::Verify, true, true, PB_STATUS_ABORT,
     nullptr},
};

class VerifyPin3DesCases : public ::testing::TestWithParam<ChallengeCase> {};

// Builds the expected challenge text independently of the library. bytes must hold at least n
// values; for n of zero or less the result is empty.
QString HexOf(const unsigned char* bytes, long n)
{
    static const char digits[] = "0123456789abcdef";
    QString s;
    for (long i = 0; i < n; ++i) {
        // Two digits come from every byte, so a leading zero is kept: 07 gives "07" and 00 gives
        // "00".
        s += QLatin1Char(digits[bytes[i] >> 4]);
        s += QLatin1Char(digits[bytes[i] & 15]);
    }
    return s;
}

TEST_P(VerifyPin3DesCases, ChallengeResponseAndRecord)
{
    const ChallengeCase& c = GetParam();
    zetVerifyData data = PatternedVerifyData();
    data.pinType = 2;
    data.isSO = true;
    data.p11UserType = 0;
    // Gives the bytes after the first eight known values for the 31-byte row. Entry 17 is 0x11 * 1
    // + 1 = 0x12; entry 63 is 0xFF + 3 = 0x102, which the cast cuts to 0x02.
    for (int i = 0; i < 64; ++i)
        data.chal_data[i] = static_cast<unsigned char>(0x11 * (i % 16) + i / 16);
    // Chosen for the conversion: a small value needs its leading zero, a zero byte in the middle
    // must not end the text, and values from 0x80 up must not be taken as negative.
    static const unsigned char first[8] = {0xAB, 0x07, 0x00, 0x12, 0xFF, 0x80, 0x5C, 0x01};
    std::memcpy(data.chal_data, first, sizeof first);
    data.chal_data_size = c.chalSize;
    zetVerifyData expected;
    std::memcpy(static_cast<void*>(&expected), &data, sizeof data);
    const bool refused = c.chalSize < 0 || c.chalSize > 31;
    // Worked out before the dialog runs, because a successful "Verify" replaces chal_data with its
    // hex text.
    const QString challenge = refused ? QString() : HexOf(data.chal_data, c.chalSize);
    if (c.chalSize == 8) { // each byte as two lowercase digits, the high half first
        EXPECT_EQ(challenge, QStringLiteral("ab070012ff805c01"));
    }
    BoxSeen sizeBox, textBox;
    std::vector<Step> steps;
    // Both warnings come before the dialog opens, the one about the size first, so their steps are
    // added in that order ahead of the dialog's.
    if (c.sizeWarning)
        steps.push_back({"QMessageBox", [&](QWidget* box) { AnswerBox(box, sizeBox); }});
    if (c.textWarning)
        steps.push_back({"QMessageBox", [&](QWidget* box) {
                             SavePicture(box, std::string("VerifyPin3Des_warning_") + c.name);
                             AnswerBox(box, textBox);
                         }});
    steps.push_back({"VerifyPin3Des", [&](QWidget* d) {
                         if (ToolBuild()) {
                             EXPECT_EQ(d->windowTitle(),
                                       QStringLiteral("Calvorant Challenge Response"));
                             EXPECT_EQ(TextOf(d, "label_6"), QStringLiteral("Response Data"));
                         } else {
                             EXPECT_EQ(d->windowTitle(), QStringLiteral("Dialog"));
                             EXPECT_EQ(TextOf(d, "label_6"), QStringLiteral("Respose Data"));
                         }
                         EXPECT_EQ(TextOf(d, "label_2"), QStringLiteral("Enter your Admin PIN"));
                         EXPECT_EQ(TextOf(d, "label"), QStringLiteral("ZET Test Token"));
                         EXPECT_EQ(TextOf(d, "lineEdit"), challenge);
                         EXPECT_EQ(EnabledOf(d, "pushButton_2"), !refused);
                         SavePicture(d, std::string("VerifyPin3Des_") + c.name);
                         // The response is typed in every row, also in refused ones, to show that
                         // text alone does not get a refused challenge through.
                         Type(d, "lineEdit_2", c.response);
                         switch (c.answer) {
                         case Answer::Verify:
                             Click(d, "pushButton_2");
                             // "Verify" is disabled for a refused challenge and its click does
                             // nothing, so "Close" has to end the dialog.
                             if (refused)
                                 Click(d, "pushButton");
                             break;
                         case Answer::Close:
                             Click(d, "pushButton");
                             break;
                         case Answer::Enter:
                             // Return goes to the dialog and triggers "Close", not "Verify", so a
                             // response already typed is thrown away.
                             PressKey(d, Qt::Key_Return);
                             break;
                         case Answer::Removed:
                             QCoreApplication::postEvent(d, new QEvent(QEvent::Type(1001)));
                             break;
                         case Answer::Cancelled:
                             Api().zetCancelDialog(0);
                             break;
                         }
                     }});
    EXPECT_TRUE(Drive(
        c.host, [&] { return Api().zetLogin(data); }, Api().m_VerifyPin3Des, steps));
    if (c.sizeWarning) {
        EXPECT_EQ(sizeBox.title, QStringLiteral("zetData.chal_data_size != 8"));
        EXPECT_EQ(sizeBox.text, QStringLiteral("zetData.chal_data_size != 8"));
        EXPECT_TRUE(sizeBox.warning);
    }
    if (c.textWarning) {
        EXPECT_EQ(textBox.title, QStringLiteral("Error str of challenge != 16"));
        EXPECT_EQ(textBox.text, QStringLiteral("Error str of challenge != 16"));
    }
    expected.status = c.status;
    // This holds for aborted and refused rows too: with a size of -1 the record ends with
    // resp_data_size -1. A written answer replaces the value below.
    expected.resp_data_size = c.chalSize; // set when the dialog opens
    if (c.respHex != nullptr) {
        const QByteArray bytes = QByteArray::fromHex(QByteArray(c.respHex).replace(' ', ""));
        std::memcpy(expected.resp_data, bytes.constData(), static_cast<size_t>(bytes.size()));
        expected.resp_data[bytes.size()] = 0;
        // Counts the answer's bytes without the terminator. In ThirtyOneBytes "a1" is one byte, so
        // the size goes from 31 to 1.
        expected.resp_data_size = bytes.size();
        // After a successful "Verify" the record holds the challenge as text: 8 bytes become 16
        // characters and chal_data_size becomes 16. The largest accepted size, 31, gives 62
        // characters and a terminator, 63 bytes in all. A caller that needs the raw challenge must
        // keep its own copy.
        const QByteArray text = challenge.toLatin1();
        std::memcpy(expected.chal_data, text.constData(), static_cast<size_t>(text.size()));
        expected.chal_data[text.size()] = 0;
        expected.chal_data_size = text.size();
    }
    ExpectSameRecord(data, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, VerifyPin3DesCases, ::testing::ValuesIn(kChallengeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "Verify" with an empty response: a message, the dialog stays open, the record untouched.
TEST(VerifyPin3Des, EmptyResponse)
{
    zetVerifyData data = PatternedVerifyData();
    data.pinType = 2;
    zetVerifyData expected;
    std::memcpy(static_cast<void*>(&expected), &data, sizeof data);
    BoxSeen box;
    std::vector<Step> steps;
    // Here the dialog's step comes first, unlike the warnings in the table, because the message is
    // opened by the click on "Verify".
    steps.push_back({"VerifyPin3Des", [&](QWidget* d) {
                         Click(d, "pushButton_2");
                         EXPECT_TRUE(d->isVisible()) << "the dialog stays open";
                         Click(d, "pushButton");
                     }});
    steps.push_back({"QMessageBox", [&](QWidget* b) {
                         SavePicture(b, "VerifyPin3Des_empty_response");
                         AnswerBox(b, box);
                     }});
    EXPECT_TRUE(Drive(
        Host::WithApp, [&] { return Api().zetLogin(data); }, Api().m_VerifyPin3Des, steps));
    EXPECT_TRUE(box.critical);
    EXPECT_EQ(box.title, QStringLiteral("zetPinDialog"));
    EXPECT_EQ(box.text, ToolBuild() ? QStringLiteral("Please enter the response data")
                                    : QStringLiteral("Please enter the the response data"));
    expected.status = PB_STATUS_ABORT;
    // Set when the dialog opened, not by the refused "Verify"; resp_data and the challenge keep
    // their old contents.
    expected.resp_data_size = 8;
    ExpectSameRecord(data, expected);
}

} // namespace

namespace {

// The places that the tool's build changes in the login dialogs.
TEST(LoginDialogs, FieldPlacesOfEachBuild)
{
    // Each QRect is x, y, width, height within the parent. In the tool's challenge dialog the
    // labels are 30 narrower and the fields start 30 further left with the same right edge: 180 +
    // 191 and 150 + 221 are both 371. The row for the PIN field has equal places and checks that
    // it did not move.
    const struct {
        int pinType;
        const char* dialog;
        const char* widget;
        QRect library;
        QRect tool;
    } places[] = {
        {1, "VerifyPinSig", "checkBox", {20, 168, 361, 18}, {20, 168, 221, 18}},
        {1, "VerifyPinSig", "lineEdit", {150, 110, 221, 20}, {150, 110, 221, 20}},
        {2, "VerifyPin3Des", "lineEdit", {180, 90, 191, 20}, {150, 90, 221, 20}},
        {2, "VerifyPin3Des", "lineEdit_2", {180, 120, 191, 20}, {150, 120, 221, 20}},
        {2, "VerifyPin3Des", "label_4", {10, 90, 161, 20}, {10, 90, 131, 20}},
        {2, "VerifyPin3Des", "label_6", {10, 120, 161, 20}, {10, 120, 131, 20}},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(std::string(p.dialog) + "." + p.widget);
        zetVerifyData data = PatternedVerifyData();
        data.pinType = p.pinType;
        QRect seen;
        QSize size;
        // pinType decides which dialog zetLogin opens, so the global passed to Drive and the
        // dialog name in the row must both fit it.
        Drive(Host::WithApp, [&] { return Api().zetLogin(data); },
              p.pinType == 2 ? Api().m_VerifyPin3Des : Api().m_VerifyPinSig,
              {{p.dialog, [&](QWidget* d) {
                    // The result of findChild is used without a check, so the name in the row must
                    // exist in that dialog.
                    seen = d->findChild<QWidget*>(p.widget)->geometry();
                    size = d->size();
                    Click(d, "pushButton");
                }}});
        // If the step had not run, seen would still be an empty rectangle and match no row.
        EXPECT_EQ(seen, ToolBuild() ? p.tool : p.library);
        // The outer size depends only on the dialog and is the same in both builds; only places
        // inside it differ.
        EXPECT_EQ(size, p.pinType == 2 ? QSize(388, 239) : QSize(388, 237));
    }
}

} // namespace
