#pragma once
// Changes a PIN (signature, administrator or user): the current PIN, the new PIN and the new
// PIN again.
#include "pkcsPinDialog.h"

#include <QDialog>
#include <QString>

namespace Ui {
class ChangePin;
}

class ChangePin : public QDialog {
    Q_OBJECT

public:
    ChangePin(zetInitPINData& data, QWidget* parent = nullptr);
    ~ChangePin() override;

    QString ReturnString(int index);

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_lineEdit_textEdited(const QString& text);
    void on_lineEdit_2_textEdited(const QString& text);
    void on_lineEdit_3_textEdited(const QString& text);

private:
    void EmptyFields();
    void EnableDisableChangeButton();
    zetInitPINData& m_zetData;
    Ui::ChangePin* m_ui;
};
