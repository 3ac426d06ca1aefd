/*
 * Collects the current PIN and a new one typed twice, and passes both to the caller through the
 * zetInitPINData record it refers to, which must outlive the dialog. Each edit rechecks all three
 * fields to decide whether pushButton_2 is enabled; its click moves the two PINs into the record
 * before accept(), since hiding the dialog empties the fields. The status is written before each
 * accept() or reject() here, so it is already set when the dialog ends.
 */
#include "InitPinSig.h"

#include "DialogText.h"
#include "ui_InitPinSig.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHideEvent>

using namespace ZetDialogText;

InitPinSig::InitPinSig(zetInitPINData& data, QWidget* parent)
    : QDialog(parent, Qt::WindowFlags()), m_zetData(data), m_ui(new Ui::InitPinSig)
{
    m_ui->setupUi(this);
    setFixedSize(388, 271);
    LimitPinField(m_ui->lineEdit);
    LimitPinField(m_ui->lineEdit_2);
    LimitPinField(m_ui->lineEdit_3);
#ifdef ZET_PINDIALOG_TOOL_BUILD
    m_ui->lineEdit->setGeometry(150, 90, 221, 20);
    m_ui->lineEdit_2->setGeometry(150, 120, 221, 20);
    m_ui->lineEdit_3->setGeometry(150, 150, 221, 20);
    m_ui->label_3->setGeometry(10, 90, 101, 20);
    m_ui->label_4->setGeometry(10, 120, 131, 20);
    m_ui->label_5->setGeometry(10, 150, 131, 20);
    m_ui->checkBox->setGeometry(150, 180, 221, 18);
#endif
    m_ui->label->setText(LabelText(m_zetData.label_data));
}

InitPinSig::~InitPinSig()
{
    EmptyFields();
    delete m_ui;
}

void InitPinSig::on_lineEdit_textEdited(const QString&)
{
    EnableDisableChangeButton();
}

void InitPinSig::on_lineEdit_2_textEdited(const QString&)
{
    EnableDisableChangeButton();
}

void InitPinSig::on_lineEdit_3_textEdited(const QString&)
{
    EnableDisableChangeButton();
}

void InitPinSig::EnableDisableChangeButton()
{
    // The new PINs are compared by content, not just by length: 1234 against 1243 leaves the
    // button disabled.
    m_ui->pushButton_2->setEnabled(
        PinFieldsComplete(m_ui->lineEdit, m_ui->lineEdit_2, m_ui->lineEdit_3));
}

void InitPinSig::on_pushButton_clicked()
{
    m_zetData.status = PB_STATUS_ABORT;
    reject();
}

void InitPinSig::on_pushButton_2_clicked()
{
    // Checked again because setText() does not emit textEdited, so the button can lag behind the
    // fields. On a mismatch nothing is taken and the status stays unchanged.
    if (m_ui->lineEdit_2->text() != m_ui->lineEdit_3->text()) {
#ifdef ZET_PINDIALOG_TOOL_BUILD
        Critical(
            this, QStringLiteral("InitPinDialog"),
            QCoreApplication::translate("QObject", "New PIN and Confirmation PIN do not match"));
#else
        Critical(this, QStringLiteral("zEtPinDialog"),
                 QStringLiteral("New PIN and Confirmation PIN do not match"));
#endif
        return;
    }
    // The first field goes to old_pin_data and the second to pin_data; the confirmation is only
    // emptied.
    TakePinFields(m_ui->lineEdit, m_ui->lineEdit_2, m_ui->lineEdit_3, m_zetData);
    m_zetData.status = PB_STATUS_OK;
    accept();
}

void InitPinSig::EmptyFields()
{
    EmptyPinFields(m_ui->lineEdit, m_ui->lineEdit_2, m_ui->lineEdit_3);
}

bool InitPinSig::event(QEvent* event)
{
    if (IsCardRemoved(event)) {
        m_zetData.status = PB_STATUS_REMOVED;
        reject();
    }
    return QDialog::event(event);
}

void InitPinSig::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        m_ui->retranslateUi(this);
}

void InitPinSig::hideEvent(QHideEvent* event)
{
    // Every end of the dialog (accept, reject, the card-removed event, a hide from outside)
    // empties the PIN fields.
    EmptyFields();
    QDialog::hideEvent(event);
}
