#pragma once
// The challenge/response dialog of a card whose administrator key answers a challenge: it shows
// the card's 8-byte challenge as 16 hexadecimal digits and takes the response, typed as
// hexadecimal digits, which it turns into bytes.
#include "pkcsPinDialog.h"

#include <QChar>
#include <QDialog>
#include <QString>

namespace Ui {
class VerifyPin3Des;
}

// The value of one hexadecimal digit: '1' to '9', 'A' to 'F' and 'a' to 'f'; every other
// character ('0' included) gives 0.
int getHEXtest(char c);
bool isASCIIHexDigit(char c);
int toASCIIHexValue(char c);
// Turns the zero-terminated digits of string into bytes: blanks are skipped, at most 64 digits
// are taken (a character above U+00FF counts as 0), two digits give one byte, an odd last digit
// is dropped; *length receives the number of bytes (at most 32).
void StringToHex(const QChar* string, unsigned char* byteArray, int* length);

class VerifyPin3Des : public QDialog {
    Q_OBJECT

public:
    VerifyPin3Des(zetVerifyData& data, QWidget* parent = nullptr);
    ~VerifyPin3Des() override;

#ifdef ZET_PINDIALOG_TOOL_BUILD
    QString ReturnString(int index);
#endif

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();

private:
#ifdef ZET_PINDIALOG_TOOL_BUILD
    void SetTexts();
#endif

    zetVerifyData& m_zetData;
    Ui::VerifyPin3Des* m_ui;
    bool setComplete;
};
