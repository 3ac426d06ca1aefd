// The administrator-card settings (zetGetAdminUsage) and the key-generation window (zetShowGen,
// zetCloseGen).
#include "DialogDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// How the user leaves the settings dialog. ContinueThenClose is for input that "Continue" refuses:
// the dialog stays up, and "Close" then ends it.
enum class End { Continue, ContinueThenClose, Close };

// One row of the settings test: the record and argument passed in, the controls expected at start,
// the user's actions, and the result. The order of the fields matters, because the rows of kCases
// fill them by position.
struct SettingsCase {
    const char* name;
    bool needDivArgument;
    bool needAdmin;
    bool needDiv;
    // What the dialog shows at start.
    bool groupShown;
    bool adminTicked;
    bool divEnabled;
    bool divTicked;
    // Follows needAdmin in each row and not needDiv: AdminWithoutDivEnablesTheField starts with
    // the diversification box clear and the field enabled.
    bool dataEnabled;
    // What the user does.
    bool tickAdmin; // click the administrator-card box
    bool tickDiv;   // click the diversification box
    QString data;
    End end;
    // Afterwards.
    bool accepted;
    bool shortMessage; // "Diversification data length should be 16"
    // Compared only when the dialog ends by "Continue" (also a refused one). With End::Close the
    // flags must keep the values passed in, so outAdmin and outDiv are not read.
    bool outAdmin;
    bool outDiv;
    const char* divHex; // divData written (nullptr: untouched)
};

void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

// SeventeenthRefused types 17 digits; the field keeps the first 16, FEDCBA9876543210, which become
// the bytes fe dc ba 98 76 54 32 10. CloseTouchesNothing clicks the administrator box before it
// closes, so a dialog that wrote its boxes back on "Close" would fail there.
const SettingsCase kCases[] = {
    // The group hidden: "Continue" writes needDiv false, whatever the record said.
    {"GroupHiddenWritesNoDiv", false, true, true, false, true, true, false, true, false, false, "",
     End::Continue, true, false, true, false, nullptr},
    {"NoAdminOpensDisabled", true, false, false, true, false, false, false, false, false, false, "",
     End::Continue, true, false, false, false, nullptr},
    {"AdminWithoutDivEnablesTheField", true, true, false, true, true, true, false, true, false,
     false, "", End::Continue, true, false, true, false, nullptr},
    {"SixteenDigits", true, true, true, true, true, true, true, true, false, false,
     "0123456789abcdef", End::Continue, true, false, true, true, "0123456789abcdef"},
    {"SeventeenthRefused", true, true, false, true, true, true, false, true, false, true,
     "FEDCBA98765432101", End::Continue, true, false, true, true, "fedcba9876543210"},
    {"FifteenGiveTheMessage", true, true, true, true, true, true, true, true, false, false,
     "0123456789abcde", End::ContinueThenClose, false, true, true, true, nullptr},
    {"TickedByTheUser", true, false, false, true, false, false, false, false, true, true,
     "a1b2c3d4e5f60718", End::Continue, true, false, true, true, "a1b2c3d4e5f60718"},
    {"CloseTouchesNothing", true, true, true, true, true, true, true, true, true, false, "",
     End::Close, false, false, true, true, nullptr},
};

class CardSettingsCases : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(CardSettingsCases, ControlsAndRecord)
{
    const SettingsCase& c = GetParam();
    zetAdminData data;
    // A known pattern in every byte, so that a write to a member the dialog should leave alone
    // shows up in the comparison.
    std::memset(static_cast<void*>(&data), 0x5A, sizeof data);
    data.needAdmin = c.needAdmin;
    data.needDiv = c.needDiv;
    zetAdminData expected;
    // Copied after the inputs are set and before the dialog runs. memcpy takes padding bytes along
    // too, which a plain assignment need not do.
    std::memcpy(static_cast<void*>(&expected), &data, sizeof data);
    BoxSeen box;
    std::vector<Step> steps;
    steps.push_back(
        {"CardSettings", [&](QWidget* d) {
             EXPECT_EQ(d->size(), QSize(242, 100));
             EXPECT_EQ(ShownOf(d, "groupBox"), c.groupShown);
             EXPECT_EQ(d->findChild<QAbstractButton*>("checkBox")->isChecked(), c.adminTicked);
             EXPECT_EQ(EnabledOf(d, "checkBox_2"), c.divEnabled);
             EXPECT_EQ(d->findChild<QAbstractButton*>("checkBox_2")->isChecked(), c.divTicked);
             EXPECT_EQ(EnabledOf(d, "lineEdit"), c.dataEnabled);
             SavePicture(d, std::string("CardSettings_") + c.name);
             // The boxes come before the text, and the administrator box first: in TickedByTheUser
             // the second box and the field both start disabled, and would take no input yet.
             if (c.tickAdmin)
                 Click(d, "checkBox");
             if (c.tickDiv)
                 Click(d, "checkBox_2");
             Type(d, "lineEdit", c.data);
             if (c.data.size() > 16) {
                 EXPECT_EQ(TextOf(d, "lineEdit").size(), 16);
             }
             Click(d, c.end == End::Close ? "pushButton" : "pushButton_2");
             // The refused "Continue" has left the dialog open; without this click the call would
             // not return.
             if (c.end == End::ContinueThenClose)
                 Click(d, "pushButton");
         }});
    // The message appears only after "Continue" is pressed, so its step follows the dialog's.
    if (c.shortMessage)
        steps.push_back({"QMessageBox", [&](QWidget* b) {
                             SavePicture(b, "CardSettings_short_data");
                             AnswerBox(b, box);
                         }});
    const bool accepted = Drive(
        Host::WithApp, [&] { return Api().zetGetAdminUsage(data, c.needDivArgument); }, nullptr,
        steps);
    EXPECT_EQ(accepted, c.accepted);
    if (c.shortMessage) {
        EXPECT_TRUE(box.critical);
        EXPECT_EQ(box.title, QStringLiteral("zetPinDialog"));
        EXPECT_EQ(box.text, QStringLiteral("Diversification data length should be 16"));
    }
    // After "Close", expected stays the plain copy of the input.
    if (c.end != End::Close) {
        expected.needAdmin = c.outAdmin;
        expected.needDiv = c.outDiv;
    }
    // Sixteen hex digits make 8 bytes, and divDataLen counts bytes, not digits. A nullptr row
    // expects divData and its length to keep the 0x5A pattern.
    if (c.divHex != nullptr) {
        const QByteArray bytes = QByteArray::fromHex(c.divHex);
        std::memcpy(expected.divData, bytes.constData(), 8);
        expected.divDataLen = 8;
    }
    ExpectSameRecord(data, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CardSettingsCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// zetShowGen and zetCloseGen: with the host's application the window stays until zetCloseGen;
// without one the entry removes it before it returns.
TEST(GenDialog, ShowAndClose)
{
    // Each pass has its own app pointer, so the application of the first pass is destroyed before
    // the pass that needs none.
    for (Host host : {Host::WithApp, Host::WithoutApp}) {
        SCOPED_TRACE(HostName(host));
        std::unique_ptr<QApplication> app;
        // QApplication keeps using argc and argv after its constructor, so they must outlive it.
        static int argc = 1;
        static char name[] = "gen-host";
        static char* argv[] = {name, nullptr};
        if (host == Host::WithApp)
            app.reset(new QApplication(argc, argv));
        // The answer is false even when the window is shown; success is seen in m_pGenDialog,
        // which is read after the call.
        EXPECT_FALSE(Api().zetShowGen());
        GenDialog* window = *Api().m_pGenDialog;
        if (host == Host::WithApp) {
            ASSERT_NE(window, nullptr);
            // The cast leaves the address as it is, so it holds only while the QWidget part lies
            // at the very start of GenDialog.
            QWidget* w = reinterpret_cast<QWidget*>(window);
            EXPECT_TRUE(w->isVisible());
            EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
            EXPECT_EQ(w->size(), QSize(270, 79));
            EXPECT_EQ(w->windowTitle(), QString());
            if (!ToolBuild())
                SavePicture(w, "GenDialog");
            // A second call replaces the window: one progress window at a time.
            EXPECT_FALSE(Api().zetShowGen());
            // From here on window and w may point to the replaced window, so only the global is
            // read.
            ASSERT_NE(*Api().m_pGenDialog, nullptr);
        } else {
            EXPECT_EQ(window, nullptr);
            EXPECT_EQ(QCoreApplication::instance(), nullptr);
        }
        // In the pass without an application the global is already null here, so this also checks
        // that closing with no window does no harm.
        EXPECT_FALSE(Api().zetCloseGen());
        EXPECT_EQ(*Api().m_pGenDialog, nullptr);
        if (host == Host::WithApp) {
            // A null global does not prove that the windows are gone: one left over from the first
            // zetShowGen call would be found only in this list.
            const QWidgetList windows = QApplication::topLevelWidgets();
            EXPECT_TRUE(std::none_of(windows.begin(), windows.end(), [](QWidget* w) {
                return w->objectName() == QLatin1String("GenDialog");
            })) << "no progress window is left";
        }
    }
}

} // namespace
