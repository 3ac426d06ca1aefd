#pragma once
// The PIN login dialog: the signature PIN, the administrator PIN or the user PIN, with the token
// label on top. The user variant also offers to change the PIN after the login.
#include "pkcsPinDialog.h"

#include <QDialog>
#include <QString>

namespace Ui {
class VerifyPinSig;
}

class VerifyPinSig : public QDialog {
    Q_OBJECT

public:
    VerifyPinSig(zetVerifyData& data, QWidget* parent = nullptr);
    ~VerifyPinSig() override;

    QString ReturnString(int index);

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_lineEdit_textEdited(const QString& text);

private:
    zetVerifyData& m_zetData;
    Ui::VerifyPinSig* m_ui;
};
