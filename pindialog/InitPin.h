#pragma once
// Sets a new user PIN or a new administrator PIN: the new PIN and its confirmation.
#include "pkcsPinDialog.h"

#include <QDialog>
#include <QString>

namespace Ui {
class InitPin;
}

class InitPin : public QDialog {
    Q_OBJECT

public:
    InitPin(zetInitPINData& data, QWidget* parent = nullptr);
    ~InitPin() override;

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

private:
    void EmptyFields();
    void EnableDisableChangeButton();
    zetInitPINData& m_zetData;
    Ui::InitPin* m_ui;
};
