/*
 * Asks whether an administrator card and diversification data are to be used, and writes the
 * answers into the caller's zetAdminData. The constructor fills the form from that record, the
 * check box slots enable the dependent controls, and the second button stores the choices and
 * converts the typed digits. The record is held by reference, so it must outlive the dialog.
 */
#include "CardSettings.h"

#include "DialogText.h"
#include "VerifyPin3Des.h"
#include "ui_CardSettings.h"

#include <QEvent>
#include <QHideEvent>

using namespace ZetDialogText;

namespace {

// Hexadecimal digits of the diversification data: two for each of the 8 bytes of divData.
constexpr int kDivDigits = 16;

} // namespace

CardSettings::CardSettings(zetAdminData& data, bool needDiv, QWidget* parent)
    : QDialog(parent, Qt::WindowFlags()), m_zetAdminData(data), m_ui(new Ui::CardSettings)
{
    // setupUi connects the on_ slots by name, so the setChecked calls below can already run them.
    m_ui->setupUi(this);
    setFixedSize(242, 100);
    m_ui->lineEdit->setMaxLength(kDivDigits);
    m_ui->groupBox->setVisible(needDiv);
    m_ui->checkBox->setChecked(m_zetAdminData.needAdmin);
    m_ui->checkBox_2->setEnabled(m_zetAdminData.needAdmin);
    // Hidden, the diversification choice cannot be changed, so it stays clear: "Continue" then
    // never asks for data that cannot be typed.
    m_ui->checkBox_2->setChecked(needDiv && m_zetAdminData.needAdmin && m_zetAdminData.needDiv);
    m_ui->lineEdit->setEnabled(m_zetAdminData.needAdmin);
}

CardSettings::~CardSettings()
{
    // The field is reached through m_ui, so it has to be emptied before m_ui is deleted.
    EmptySecret(m_ui->lineEdit);
    delete m_ui;
}

void CardSettings::on_checkBox_stateChanged(int)
{
    m_ui->checkBox_2->setEnabled(m_ui->checkBox->isChecked());
}

void CardSettings::on_checkBox_2_stateChanged(int)
{
    m_ui->lineEdit->setEnabled(m_ui->checkBox_2->isChecked());
}

void CardSettings::on_pushButton_clicked()
{
    reject();
}

void CardSettings::on_pushButton_2_clicked()
{
    m_zetAdminData.needAdmin = m_ui->checkBox->isChecked();
    m_zetAdminData.needDiv = m_ui->checkBox_2->isChecked();
    // This exit leaves divData and divDataLen as they were, so needDiv decides whether they mean
    // anything.
    if (!m_zetAdminData.needDiv) {
        accept();
        return;
    }
    // The field takes at most 16 characters, so passing this test means exactly 16, and text.at
    // below stays in range.
    if (m_ui->lineEdit->text().size() < kDivDigits) {
        Critical(this, QStringLiteral("zetPinDialog"),
                 QStringLiteral("Diversification data length should be 16"));
        return;
    }
    // The 16 characters are 8 bytes as hexadecimal pairs, the first digit the high half.
    QString text = m_ui->lineEdit->text();
    m_ui->lineEdit->setText(QString());
    for (int i = 0; i < kDivDigits / 2; ++i) {
        const char high = static_cast<char>(text.at(2 * i).unicode() & 0xFF);
        const char low = static_cast<char>(text.at(2 * i + 1).unicode() & 0xFF);
        // For text starting with 3A, the first byte is 16 * 3 + 10 = 58, or 0x3A; the last round,
        // i = 7, takes characters 14 and 15.
        m_zetAdminData.divData[i] =
            static_cast<unsigned char>(16 * getHEXtest(high) + getHEXtest(low));
    }
    m_zetAdminData.divDataLen = kDivDigits / 2;
    WipeText(text);
    accept();
}

void CardSettings::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        EmptySecret(m_ui->lineEdit);
        m_ui->retranslateUi(this);
    }
}

void CardSettings::hideEvent(QHideEvent* event)
{
    // accept and reject both hide the dialog, so the typed digits go however it ends.
    EmptySecret(m_ui->lineEdit);
    QDialog::hideEvent(event);
}
