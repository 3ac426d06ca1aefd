// The dialogs that set a PIN: InitPin (zetInitPIN), InitPinSig (opened by no entry, built
// directly), ChangePin (zetSetPIN) and UnlockPin (zetSetPukPIN, the PIN tool's unlock).
#include "DialogDriver.h"
#include "InitPinSig.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QRect>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Picks the dialog that a row opens. The kind also decides how many fields are typed: InitPin has
// two, the other three kinds have three. A new value needs a case in ObjectName and in RunEntry.
enum class Kind { InitPin, InitPinSig, ChangePin, UnlockPin };
// The way a dialog is brought to its end. Cancel presses the dialog's own button, while Cancelled
// calls zetCancelDialog from outside the dialog. Mismatch is the one end that takes two clicks and
// a message box in between.
enum class End { Ok, Mismatch, Cancel, Escape, CloseWindow, Removed, Cancelled };

// Expected wording of one dialog variant. The texts are compared whole, so capitals and spacing
// count; picture only has to occur somewhere in the style of graphicsView.
struct Texts {
    const char* title;
    const char* heading;
    const char* first;  // label_3
    const char* second; // label_4
    // Null for InitPin, which has no third label, and for ChangePin, whose label_5 differs between
    // the two builds and is therefore chosen in the test body instead of here.
    const char* third;  // label_5 (three-field dialogs)
    const char* picture;
};

// One table row: the record fields set before the call, the text typed, the way out, and what must
// be seen and recorded afterwards. The rows initialise it by position, so a member added or moved
// here has to be added or moved in each row too.
struct PinCase {
    const char* name;
    Kind kind;
    Host host;
    // For InitPin this alone separates the admin texts from the user texts. For ChangePin it
    // matters only when p11UserType is neither 3 nor 4: true with 4 expects kChangeSig, true with
    // 0 expects kChangeAdmin.
    bool isSO;
    int p11UserType;
    // Decides the UnlockPin variant: 0 and 2 expect the user texts, 1 and 5 the signature texts. A
    // 4 or 5 is also expected to come back as 1 in the record, whichever way the dialog ends.
    int pinType;
    QString first;  // InitPin: new PIN; the others: current PIN or PUK
    QString second; // InitPin: confirmation; the others: new PIN
    QString third;  // the others: confirmation
    bool okEnabled; // after typing
    End end;
    Texts texts;
    // Status expected in the record. It also gives the expected return value: the call must return
    // true exactly when this is PB_STATUS_OK.
    int status;
    // Measured with strlen, so the expected bytes cannot contain a zero. A null pointer means that
    // the PIN buffer and its size must stay as they were before the call.
    const char* pin;    // new PIN bytes written, or nullptr
    const char* oldPin; // current PIN or PUK bytes written, or nullptr
};

// googletest finds this overload through the argument's type and prints the row name in failure
// messages; without it the row would be dumped as raw bytes.
void PrintTo(const PinCase& c, std::ostream* os)
{
    *os << c.name;
}

// Gives the name used for the dialog's step in the driver and for the trace text in failures. The
// return after the switch is for values outside the enum, which the compiler has to allow for.
const char* ObjectName(Kind kind)
{
    switch (kind) {
    case Kind::InitPin:
        return "InitPin";
    case Kind::InitPinSig:
        return "InitPinSig";
    case Kind::ChangePin:
        return "ChangePin";
    case Kind::UnlockPin:
        return "UnlockPin";
    }
    return "";
}

const Texts kInitAdmin = {"Calvorant Admin PIN",
                          "Enter Your Admin PIN",
                          "New Admin PIN",
                          "Confirm New Admin Pin",
                          nullptr,
                          "zetPinInit.bmp"};
const Texts kInitUser = {
    "Calvorant User PIN", "Enter Your User Pin", "New User Pin", "Confirm New User Pin", nullptr,
    "zetPinInit.bmp"};
const Texts kInitSig = {"Dialog",      "Enter your Signature PIN", "Old PIN", "New PIN",
                        "Confirm PIN", "zetPinInitSig.bmp"};
const Texts kChangeSig = {"Calvorant Change Signature PIN",
                          "Enter Your Signature PIN",
                          "Current Signature PIN",
                          "New Signature PIN",
                          nullptr,
                          "zetPinSetPukDs.bmp"};
const Texts kChangeAdmin = {"Calvorant Change Admin PIN",
                            "Enter Your Admin PIN",
                            "Current Admin PIN",
                            "New Admin PIN",
                            nullptr,
                            "zetPinSetPuk.bmp"};
const Texts kChangeUser = {
    "Calvorant Change User PIN", "Enter Your User Pin", "Current User Pin", "New User PIN", nullptr,
    "zetPinSetPuk.bmp"};
// Both spaces in "Confirm  PIN" belong to the expected text; closing them up would make the
// comparison of label_5 fail.
const Texts kUnlockSig = {"Calvorant Unlock Signature PIN",
                          "Unlock Signature PIN",
                          "PUK",
                          "New PIN",
                          "Confirm  PIN",
                          "zetPinInitDs.bmp"};
const Texts kUnlockUser = {"Calvorant Unlock User PIN",
                           "Unlock User PIN",
                           "PUK",
                           "New PIN",
                           "Confirm  PIN",
                           "zetPinInit.bmp"};

// The record holds the low byte of each UTF-16 unit: 00E9 gives E9 and 0101 gives 01. The
// characters are chosen so that no low byte is zero, which would cut the expected string short.
const QString kE = QString::fromUtf8("\xC3\xA9\xC4\x81");   // U+00E9 U+0101: bytes E9 01
// Outside the basic plane, so QString stores two units, D83D and DD11. Their low bytes are 3D and
// 11, which means one typed character counts as two bytes of PIN.
const QString kKey = QString::fromUtf8("\xF0\x9F\x94\x91"); // U+1F511: bytes 3D 11
// One character longer than what is recorded: 64 are typed and the expected PIN is k63, that is 63
// digits followed by the closing zero.
const QString k64(64, QChar('8'));
// The rows keep pointers from k63.c_str(), so this string must live as long as the table and must
// not be changed.
const std::string k63(63, '8');

// The rows copy kE, kKey, k64 and the text sets and take a pointer into k63. Objects in one source
// file are initialised from top to bottom, so those constants have to stay above the table.
const PinCase kCases[] = {
    // InitPin: OK is enabled on a non-empty new PIN of the confirmation's length.
    {"InitAdminOk", Kind::InitPin, Host::WithApp, true, 0, 1, "1234", "1234", "", true, End::Ok,
     kInitAdmin, PB_STATUS_OK, "1234", nullptr},
    {"InitUserOk", Kind::InitPin, Host::WithoutApp, false, 1, 1, "5678", "5678", "", true, End::Ok,
     kInitUser, PB_STATUS_OK, "5678", nullptr},
    {"InitSameLengthOtherDigits", Kind::InitPin, Host::WithApp, false, 1, 1, "1234", "1243", "",
     true, End::Mismatch, kInitUser, PB_STATUS_ABORT, nullptr, nullptr},
    // The confirmation is compared exactly: a case-only difference is a mismatch.
    {"InitCaseOnlyDiffers", Kind::InitPin, Host::WithoutApp, false, 1, 1, "abcd", "ABCD", "", true,
     End::Mismatch, kInitUser, PB_STATUS_ABORT, nullptr, nullptr},
    {"InitLengthsDiffer", Kind::InitPin, Host::WithApp, false, 1, 1, "123", "1234", "", false,
     End::Cancel, kInitUser, PB_STATUS_ABORT, nullptr, nullptr},
    {"InitEmptyNewPin", Kind::InitPin, Host::WithApp, true, 0, 1, "", "", "", false, End::Cancel,
     kInitAdmin, PB_STATUS_ABORT, nullptr, nullptr},
    {"InitEscape", Kind::InitPin, Host::WithoutApp, false, 1, 1, "1", "1", "", true, End::Escape,
     kInitUser, PB_STATUS_ABORT, nullptr, nullptr},
    {"InitCardRemoved", Kind::InitPin, Host::WithApp, false, 1, 1, "1", "1", "", true, End::Removed,
     kInitUser, PB_STATUS_REMOVED, nullptr, nullptr},
    {"InitCancelledPinTypeFour", Kind::InitPin, Host::WithApp, false, 1, 4, "1", "1", "", true,
     End::Cancelled, kInitUser, PB_STATUS_ABORT, nullptr, nullptr},
    {"InitLatinAndBeyond", Kind::InitPin, Host::WithApp, false, 1, 1, kE + kKey, kE + kKey, "",
     true, End::Ok, kInitUser, PB_STATUS_OK, "\xE9\x01\x3D\x11", nullptr},
    {"InitSixtyThreeOfSixtyFour", Kind::InitPin, Host::WithoutApp, false, 1, 1, k64, k64, "", true,
     End::Ok, kInitUser, PB_STATUS_OK, k63.c_str(), nullptr},

    // InitPinSig: all three filled, the confirmation equal to the new PIN.
    {"InitSigOk", Kind::InitPinSig, Host::WithApp, false, 3, 1, "1111", "2222", "2222", true,
     End::Ok, kInitSig, PB_STATUS_OK, "2222", "1111"},
    {"InitSigCurrentEmpty", Kind::InitPinSig, Host::WithApp, false, 3, 1, "", "2222", "2222", false,
     End::Cancel, kInitSig, PB_STATUS_ABORT, nullptr, nullptr},
    {"InitSigCaseOnlyDiffers", Kind::InitPinSig, Host::WithApp, false, 3, 1, "1", "abc", "ABC",
     false, End::Cancel, kInitSig, PB_STATUS_ABORT, nullptr, nullptr},
    {"InitSigCardRemoved", Kind::InitPinSig, Host::WithApp, false, 3, 1, "1", "2", "2", true,
     End::Removed, kInitSig, PB_STATUS_REMOVED, nullptr, nullptr},

    // ChangePin: p11UserType 3 or 4 before isSO.
    {"ChangeSignatureBeforeAdmin", Kind::ChangePin, Host::WithApp, true, 4, 1, "0000", "9876",
     "9876", true, End::Ok, kChangeSig, PB_STATUS_OK, "9876", "0000"},
    {"ChangeSignature", Kind::ChangePin, Host::WithoutApp, false, 3, 1, "0000", "9876", "9876",
     true, End::Ok, kChangeSig, PB_STATUS_OK, "9876", "0000"},
    {"ChangeAdmin", Kind::ChangePin, Host::WithApp, true, 0, 1, "12345678", "87654321", "87654321",
     true, End::Ok, kChangeAdmin, PB_STATUS_OK, "87654321", "12345678"},
    {"ChangeUserTypeTwo", Kind::ChangePin, Host::WithoutApp, false, 2, 1, "1111", kKey, kKey, true,
     End::Ok, kChangeUser, PB_STATUS_OK, "\x3D\x11", "1111"},
    {"ChangeCurrentEmpty", Kind::ChangePin, Host::WithApp, false, 1, 1, "", "22", "22", false,
     End::Cancel, kChangeUser, PB_STATUS_ABORT, nullptr, nullptr},
    {"ChangeCaseOnlyDiffers", Kind::ChangePin, Host::WithApp, false, 1, 1, "1", "abc", "abC", false,
     End::Cancel, kChangeUser, PB_STATUS_ABORT, nullptr, nullptr},
    {"ChangeCloseWindow", Kind::ChangePin, Host::WithoutApp, false, 1, 1, "1", "2", "2", true,
     End::CloseWindow, kChangeUser, PB_STATUS_ABORT, nullptr, nullptr},
    {"ChangeCardRemoved", Kind::ChangePin, Host::WithoutApp, false, 1, 1, "1", "2", "2", true,
     End::Removed, kChangeUser, PB_STATUS_REMOVED, nullptr, nullptr},
    {"ChangeCancelled", Kind::ChangePin, Host::WithApp, true, 0, 1, "1", "2", "2", true,
     End::Cancelled, kChangeAdmin, PB_STATUS_ABORT, nullptr, nullptr},
    {"ChangeSixtyThreeOfSixtyFour", Kind::ChangePin, Host::WithApp, false, 1, 1, k64, k64, k64,
     true, End::Ok, kChangeUser, PB_STATUS_OK, k63.c_str(), k63.c_str()},

    // UnlockPin: pinType 1 (also 4 and 5, turned into 1) is the signature PIN.
    {"UnlockUserTypeZero", Kind::UnlockPin, Host::WithApp, false, 1, 0, "12345678", "4321", "4321",
     true, End::Ok, kUnlockUser, PB_STATUS_OK, "4321", "12345678"},
    {"UnlockUserTypeTwo", Kind::UnlockPin, Host::WithoutApp, false, 1, 2, kE, "4321", "4321", true,
     End::Ok, kUnlockUser, PB_STATUS_OK, "4321", "\xE9\x01"},
    {"UnlockSignatureTypeFive", Kind::UnlockPin, Host::WithApp, false, 1, 5, "11", "22", "22", true,
     End::Ok, kUnlockSig, PB_STATUS_OK, "22", "11"},
    {"UnlockPukEmpty", Kind::UnlockPin, Host::WithApp, false, 1, 0, "", "22", "22", false,
     End::Cancel, kUnlockUser, PB_STATUS_ABORT, nullptr, nullptr},
    {"UnlockCaseOnlyDiffers", Kind::UnlockPin, Host::WithoutApp, false, 1, 1, "1", "x", "X", false,
     End::Cancel, kUnlockSig, PB_STATUS_ABORT, nullptr, nullptr},
    {"UnlockEscape", Kind::UnlockPin, Host::WithApp, false, 1, 0, "1", "2", "2", true, End::Escape,
     kUnlockUser, PB_STATUS_ABORT, nullptr, nullptr},
    {"UnlockCardRemoved", Kind::UnlockPin, Host::WithoutApp, false, 1, 0, "1", "2", "2", true,
     End::Removed, kUnlockUser, PB_STATUS_REMOVED, nullptr, nullptr},
};

// Has no state of its own; each row runs as a separate test and reads its values through GetParam.
class PinDialogCases : public ::testing::TestWithParam<PinCase> {};

// Opens the dialog of the row's kind and lets the driver play the steps on it. Only kind and host
// are read from the row, so the data record must already be filled in. The record is passed by
// reference, and the dialog's results are found there after the return.
bool RunEntry(const PinCase& c, zetInitPINData& data, std::vector<Step> steps)
{
    switch (c.kind) {
    case Kind::InitPin:
        return Drive(
            c.host, [&] { return Api().zetInitPIN(data); }, Api().m_InitPin, steps);
    case Kind::ChangePin:
        return Drive(
            c.host, [&] { return Api().zetSetPIN(data); }, Api().m_ChangePin, steps);
    case Kind::UnlockPin:
        return Drive(
            c.host, [&] { return Api().zetSetPukPIN(data); }, Api().m_UnlockPin, steps);
    case Kind::InitPinSig:
        // No entry opens it: the dialog is built as a caller would build it.
        return Drive(
            c.host,
            [&] {
                // Built inside the lambda, so it exists only while the driver runs the call and is
                // destroyed before the record is checked. The null handed to the driver below
                // stands where the other kinds pass the address of their dialog pointer.
                InitPinSig dialog(data, nullptr);
                return dialog.exec() == QDialog::Accepted;
            },
            nullptr, steps);
    }
    return false;
}

// Compares the dialog twice: on screen while it is open, in the first step, and through the record
// after it has closed. The steps capture locals by reference, which works because RunEntry returns
// before these go out of scope.
TEST_P(PinDialogCases, VariantRulesAndRecord)
{
    const PinCase& c = GetParam();
    zetInitPINData data = PatternedInitPINData();
    data.isSO = c.isSO;
    data.p11UserType = c.p11UserType;
    data.pinType = c.pinType;
    zetInitPINData expected;
    // Taken after the three inputs are set and before the dialog runs. Everything not changed in
    // expected further down must therefore be left untouched by the dialog.
    std::memcpy(static_cast<void*>(&expected), &data, sizeof data);
    const bool three = c.kind != Kind::InitPin;
    BoxSeen box;
    std::vector<Step> steps;
    steps.push_back({ObjectName(c.kind), [&](QWidget* d) {
                         EXPECT_EQ(d->windowTitle(), QString::fromLatin1(c.texts.title));
                         EXPECT_EQ(TextOf(d, "label_2"), QString::fromLatin1(c.texts.heading));
                         EXPECT_EQ(TextOf(d, "label_3"), QString::fromLatin1(c.texts.first));
                         EXPECT_EQ(TextOf(d, "label_4"), QString::fromLatin1(c.texts.second));
                         if (c.kind == Kind::ChangePin) {
                             EXPECT_EQ(TextOf(d, "label_5"),
                                       ToolBuild() ? QStringLiteral("Confirm New PIN")
                                                   : QStringLiteral("Confirme New PIN"));
                             // ChangePin has a checkBox widget too, but it must stay hidden.
                             EXPECT_FALSE(ShownOf(d, "checkBox"));
                         } else if (three) {
                             EXPECT_EQ(TextOf(d, "label_5"), QString::fromLatin1(c.texts.third));
                         }
                         EXPECT_EQ(TextOf(d, "label"), QStringLiteral("ZET Test Token"));
                         // The file extension in the expected name keeps similar pictures apart:
                         // "zetPinInit.bmp" does not occur in "zetPinInitDs.bmp".
                         EXPECT_TRUE(StyleOf(d, "graphicsView").contains(c.texts.picture));
                         EXPECT_FALSE(EnabledOf(d, "pushButton_2")) << "disabled at start";
                         // zetInitPIN and zetSetPukPIN record the slot while the dialog is open.
                         const bool slotKept = c.kind == Kind::InitPin || c.kind == Kind::UnlockPin;
                         // Has to be read here, while the dialog is open: by the end of the test
                         // the value must be 0 for every kind.
                         EXPECT_EQ(*Api().m_iLastSlotId, slotKept ? 7 : 0);
                         Type(d, "lineEdit", c.first);
                         Type(d, "lineEdit_2", c.second);
                         if (three)
                             Type(d, "lineEdit_3", c.third);
                         // Checked once all fields are filled. InitPin compares only lengths at
                         // this point, so "1234" with "1243" enables the button and "123" with
                         // "1234" does not. The other kinds compare the text itself, so "abc" with
                         // "ABC" keeps it disabled.
                         EXPECT_EQ(EnabledOf(d, "pushButton_2"), c.okEnabled);
                         // Saved before the dialog is ended, with the typed text in place. The row
                         // name becomes the picture name, so it must be unique.
                         SavePicture(d, c.name);
                         switch (c.end) {
                         case End::Ok:
                             Click(d, "pushButton_2");
                             break;
                         // Only InitPin can get here, since its button is enabled by equal length
                         // alone. The first click raises the message box, which is answered by the
                         // second step; the dialog must survive that, and the Cancel click then
                         // leads to PB_STATUS_ABORT.
                         case End::Mismatch:
                             Click(d, "pushButton_2");
                             EXPECT_TRUE(d->isVisible()) << "the dialog stays open";
                             Click(d, "pushButton");
                             break;
                         case End::Cancel:
                             Click(d, "pushButton_2"); // disabled: nothing happens
                             Click(d, "pushButton");
                             break;
                         case End::Escape:
                             PressKey(d, Qt::Key_Escape);
                             break;
                         case End::CloseWindow:
                             d->close();
                             break;
                         case End::Removed:
                             // Posted events belong to Qt, which deletes them after delivery, so
                             // the event must come from new and not from the stack. It is handled
                             // when control is back in the event loop, not during this call.
                             QCoreApplication::postEvent(d, new QEvent(QEvent::Type(1001)));
                             break;
                         case End::Cancelled:
                             Api().zetCancelDialog(0);
                             break;
                         }
                     }});
    // Only mismatch rows expect a message box, so only they get a second step. It comes after the
    // dialog's step because the box appears while that dialog is still open.
    if (c.end == End::Mismatch)
        steps.push_back({"QMessageBox", [&](QWidget* b) {
                             SavePicture(b, std::string(c.name) + "_mismatch");
                             AnswerBox(b, box);
                         }});
    const bool accepted = RunEntry(c, data, steps);
    EXPECT_EQ(accepted, c.status == PB_STATUS_OK);
    if (c.end == End::Mismatch) {
        EXPECT_TRUE(box.critical);
        EXPECT_EQ(box.title, QStringLiteral("zetPinDialog"));
        EXPECT_EQ(box.text, QStringLiteral("New PIN and Confirmation PIN do not match"));
    }
    // InitPinSig is built directly: no entry presets the status.
    expected.status =
        c.kind == Kind::InitPinSig && c.status == PB_STATUS_ABORT && c.end != End::Cancel
            ? PB_STATUS_FAIL
            : c.status;
    // Applied whatever the end of the dialog: the row with type 4 is cancelled and still expects 1
    // in the record.
    if (c.pinType == 4 || c.pinType == 5)
        expected.pinType = 1;
    // The closing zero is copied along, and the bytes after it keep their earlier pattern. For
    // "1234" five bytes change and the size is 4; for k63 it is 64 bytes and a size of 63.
    if (c.pin != nullptr) {
        std::memcpy(expected.pin_data, c.pin, std::strlen(c.pin) + 1);
        expected.pin_data_size = static_cast<long>(std::strlen(c.pin));
    }
    // Set only in OK rows of the three-field dialogs. When such a dialog is left in another way,
    // the current PIN or PUK typed into it must not reach the record.
    if (c.oldPin != nullptr) {
        std::memcpy(expected.old_pin_data, c.oldPin, std::strlen(c.oldPin) + 1);
        expected.old_pin_data_size = static_cast<long>(std::strlen(c.oldPin));
    }
    ExpectSameRecord(data, expected);
    // All three pointers are checked, whichever kind has run, so that no dialog stays registered
    // when the next row starts.
    EXPECT_EQ(*Api().m_InitPin, nullptr);
    EXPECT_EQ(*Api().m_ChangePin, nullptr);
    EXPECT_EQ(*Api().m_UnlockPin, nullptr);
    EXPECT_EQ(*Api().m_iLastSlotId, 0);
}

// The lambda turns the row name into the test name, as in
// Table/PinDialogCases.VariantRulesAndRecord/InitAdminOk. googletest accepts only letters, digits
// and underscores there, and no name twice.
INSTANTIATE_TEST_SUITE_P(Table, PinDialogCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A label of 32 bytes without a zero byte: ChangePin zeroes the last byte and shows 31; the
// others show all 32 and leave the record's label alone.
TEST(PinDialogs, LabelOfThirtyTwoBytes)
{
    const struct {
        Kind kind;
        int shown;
    } cases[] = {{Kind::ChangePin, 31}, {Kind::UnlockPin, 32}, {Kind::InitPin, 32}};
    for (const auto& k : cases) {
        SCOPED_TRACE(ObjectName(k.kind));
        zetInitPINData data = PatternedInitPINData();
        // Fills the label to its last byte, so its end can be found only from the size of the
        // array and not from a terminator.
        std::memset(data.label_data, 'L', sizeof data.label_data);
        zetInitPINData expected;
        std::memcpy(static_cast<void*>(&expected), &data, sizeof data);
        QString shown;
        // The remaining members stay zero or empty, which is enough because RunEntry looks only at
        // kind and host. The user and PIN types come from the patterned record.
        PinCase c{};
        c.kind = k.kind;
        c.host = Host::WithApp;
        RunEntry(c, data, {{ObjectName(k.kind), [&](QWidget* d) {
                                shown = TextOf(d, "label");
                                Click(d, "pushButton");
                            }}});
        EXPECT_EQ(shown, QString(k.shown, QChar('L')));
        expected.status = PB_STATUS_ABORT;
        // The zero is written into the caller's record and not just into a copy for display, so
        // index 31 differs afterwards.
        if (k.kind == Kind::ChangePin)
            expected.label_data[31] = 0;
        ExpectSameRecord(data, expected);
    }
}

// The places of the entry fields and their labels: the tool's build moves and widens them.
TEST(PinDialogs, FieldPlacesOfEachBuild)
{
    // Each rectangle is x, y, width, height. Entry fields that change keep their right edge and
    // grow to the left: 200 + 181 and 160 + 221 both give 381. Their labels keep x = 10 and become
    // narrower to make room. ChangePin has the same place in both builds.
    const struct {
        Kind kind;
        const char* widget;
        QRect library;
        QRect tool;
    } places[] = {
        {Kind::InitPin, "lineEdit", {200, 90, 181, 20}, {160, 90, 221, 20}},
        {Kind::InitPin, "lineEdit_2", {200, 120, 181, 20}, {160, 120, 221, 20}},
        {Kind::InitPin, "label_3", {10, 90, 191, 20}, {10, 90, 101, 20}},
        {Kind::InitPin, "label_4", {10, 120, 191, 20}, {10, 120, 151, 20}},
        {Kind::InitPinSig, "lineEdit_3", {190, 150, 181, 20}, {150, 150, 221, 20}},
        {Kind::InitPinSig, "label_5", {10, 150, 171, 20}, {10, 150, 131, 20}},
        {Kind::InitPinSig, "checkBox", {70, 180, 301, 18}, {150, 180, 221, 18}},
        {Kind::ChangePin, "lineEdit", {191, 90, 181, 20}, {191, 90, 181, 20}},
        {Kind::UnlockPin, "lineEdit", {190, 90, 181, 20}, {150, 90, 221, 20}},
        {Kind::UnlockPin, "lineEdit_3", {190, 150, 181, 20}, {150, 150, 221, 20}},
        {Kind::UnlockPin, "label_3", {10, 90, 171, 20}, {10, 90, 101, 20}},
        {Kind::UnlockPin, "label_4", {10, 120, 171, 20}, {10, 120, 131, 20}},
    };
    // Every row opens a dialog of its own, even when the kind repeats, so no row depends on the
    // one before.
    for (const auto& p : places) {
        SCOPED_TRACE(std::string(ObjectName(p.kind)) + "." + p.widget);
        zetInitPINData data = PatternedInitPINData();
        QRect seen;
        QSize size;
        PinCase c{};
        c.kind = p.kind;
        c.host = Host::WithApp;
        RunEntry(c, data, {{ObjectName(p.kind), [&](QWidget* d) {
                                // The widget name must belong to a child of the dialog, because
                                // findChild returns null for an unknown one. Place and size are
                                // copied out here since the dialog is gone by the time they are
                                // compared.
                                seen = d->findChild<QWidget*>(p.widget)->geometry();
                                size = d->size();
                                Click(d, "pushButton");
                            }}});
        EXPECT_EQ(seen, ToolBuild() ? p.tool : p.library);
        // The size does not depend on the build. Dialogs with three fields are 32 pixels taller
        // than InitPin, 271 against 239, at the same width.
        EXPECT_EQ(size, p.kind == Kind::InitPin ? QSize(388, 239) : QSize(388, 271));
    }
}

} // namespace
