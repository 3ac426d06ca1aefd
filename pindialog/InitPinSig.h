#pragma once
// Sets a new signature PIN: the current PIN, the new PIN and its confirmation. No entry point
// opens it; it is kept for callers that build the dialog themselves.
#include "pkcsPinDialog.h"

#include <QDialog>
#include <QString>

namespace Ui {
class InitPinSig;
}

class InitPinSig : public QDialog {
    Q_OBJECT

public:
    InitPinSig(zetInitPINData& data, QWidget* parent = nullptr);
    ~InitPinSig() override;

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
    Ui::InitPinSig* m_ui;
};
