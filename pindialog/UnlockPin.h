#pragma once
// Unblocks a blocked PIN with the PUK and sets a new PIN: the PUK, the new PIN and the new PIN
// again.
#include "pkcsPinDialog.h"

#include <QDialog>
#include <QString>

namespace Ui {
class UnlockPin;
}

class UnlockPin : public QDialog {
    Q_OBJECT

public:
    UnlockPin(zetInitPINData& data, QWidget* parent = nullptr);
    ~UnlockPin() override;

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
    void EnableDisableButtons();
    zetInitPINData& m_zetData;
    Ui::UnlockPin* m_ui;
};
