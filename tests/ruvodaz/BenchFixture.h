#pragma once
// The PIN tool's window against the real token library on the bench: the fixture (the libraries
// installed at their load paths once per program, the window started as the program starts it),
// the steps that answer the token library's dialogs, and the check of the window's rows.
#include "BenchCard.h"
#include "MainWindow.h"
#include "ToolDriver.h"
#include "ui_MainWindowForm.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

// Box texts in failure messages as text.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace benchtest {

inline const char kReader[] = "Virtual PCD 00 00";
inline const char kSoPin[] = "87654321";

struct Row {
    const char* text;
    const char* action; // nullptr: hidden
    const char* picture;
};

inline QString Picture(QWidget* view)
{
    const QString sheet = view->styleSheet();
    const int a = sheet.lastIndexOf('/') + 1;
    return sheet.mid(a, sheet.indexOf(".bmp") - a);
}

// A step for one of the token library's PIN dialogs: the fields filled in order, then OK.
inline ToolStep LibraryDialog(const QString& name, const QStringList& fields,
                              std::function<void(QWidget*)> before = {})
{
    return {name, [fields, before](QWidget* w) {
                if (before)
                    before(w);
                const char* names[] = {"lineEdit", "lineEdit_2", "lineEdit_3"};
                for (int i = 0; i < fields.size(); ++i) {
                    auto* edit = w->findChild<QLineEdit*>(names[i]);
                    ASSERT_NE(edit, nullptr) << names[i];
                    edit->setText(fields[i]);
                }
                QPushButton* ok = w->findChild<QPushButton*>("pushButton_2");
                ASSERT_NE(ok, nullptr);
                ok->setEnabled(true);
                ok->click();
            }};
}

inline ToolStep ChangeDialog(const QString& oldPin, const QString& newPin)
{
    return LibraryDialog(QStringLiteral("ChangePin"), {oldPin, newPin, newPin});
}

class BenchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        s_installed = bench::InstallLibraries(&why);
        s_why = why;
    }
    void SetUp() override
    {
        if (s_installed == 77)
            GTEST_SKIP() << s_why;
        ASSERT_EQ(s_installed, 0) << s_why;
        hideMessage = false;
    }
    void TearDown() override { ResetEventLoops(); }

    // The tool's window, the reader name given as separate arguments (or none: the one card).
    static std::unique_ptr<MainWindow> Start(bool named = true)
    {
        QStringList args = {"CalvorantRUVOdaz"};
        if (named)
            args << "Virtual"
                 << "PCD"
                 << "00"
                 << "00";
        return std::make_unique<MainWindow>(nullptr, std::string(), args);
    }
    static void Press(QWidget* label) { QTest::mouseClick(label, Qt::LeftButton); }
    static void CheckRows(MainWindow& window, const Row& pin, const Row& so, const Row& sig,
                          const char* soName)
    {
        Ui::MainWindow* ui = window.Form();
        auto check = [](const Row& row, QLabel* text, QLabel* action, QWidget* picture) {
            EXPECT_EQ(text->text().toStdString(), row.text);
            EXPECT_EQ(action->isVisible(), row.action != nullptr);
            if (row.action != nullptr) {
                EXPECT_EQ(action->text().toStdString(), row.action);
            }
            EXPECT_EQ(Picture(picture).toStdString(), row.picture);
        };
        check(pin, ui->label_PinStatus, ui->label_PinAction, ui->graphicsView_PIN_Status);
        check(so, ui->label_SoPinStatus, ui->label_SoAction, ui->graphicsView_SoPin_Status);
        check(sig, ui->label_SigStatus, ui->label_SigAction, ui->graphicsView_Sig_Status);
        EXPECT_EQ(ui->label_SO_Pin->text().toStdString(), soName);
    }
    // After the window is gone: a separate client's user login with this PIN.
    static CK_RV UserLogin(const std::string& pin)
    {
        bench::Client client;
        if (!client.Ok())
            return CKR_GENERAL_ERROR;
        return client.Login(client.Slot(kReader), CKU_USER, pin);
    }

    static inline int s_installed = 77;
    static inline std::string s_why;
};

inline const Row kValid = {"Valid", "Change", "Green"};
inline const Row kLocked = {"Locked", "Unlock", "icon_locked"};
inline const Row kAbsent = {"Absent", nullptr, "icon_absent"};

} // namespace benchtest
