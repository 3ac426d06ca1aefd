/*
 * Asks for one PIN in one of three variants, which the constructor picks from the user type,
 * pinType and isSO. The confirm slot copies the PIN into the caller's record, unless hidePIN says
 * that none is asked for, and sets status before closing. The record is held by reference and must
 * outlive the dialog. Hiding empties the field, so the PIN is taken before accept.
 */
#include "VerifyPinSig.h"

#include "DialogText.h"
#include "ui_VerifyPinSig.h"

#include <QEvent>
#include <QHideEvent>

using namespace ZetDialogText;

namespace {

// Shown in place of a PIN when hidePIN is set. It never reaches pin_data, because the confirm slot
// takes nothing from the field in that case.
const char kHiddenPin[] = "****************";

} // namespace

VerifyPinSig::VerifyPinSig(zetVerifyData& data, QWidget* parent)
    : QDialog(parent, Qt::WindowFlags()), m_zetData(data), m_ui(new Ui::VerifyPinSig)
{
    m_ui->setupUi(this);
    setFixedSize(388, 237);
    LimitPinField(m_ui->lineEdit);
#ifdef ZET_PINDIALOG_TOOL_BUILD
    QRect box = m_ui->checkBox->geometry();
    box.setWidth(221);
    m_ui->checkBox->setGeometry(box);
#endif
    // The signature variant is tested first, so it wins over isSO when both apply.
    if (m_zetData.p11UserType == 3 || m_zetData.pinType == 3) {
        setWindowTitle(ReturnString(0));
        m_ui->label_2->setText(ReturnString(1));
        // Hiding the box does not change its check state, and the confirm slot reads that state in
        // every variant, so the box has to be unchecked in the form.
        m_ui->checkBox->hide();
        m_ui->graphicsView->setStyleSheet(
            "background-image: url(:/new/prefix1/resources/zetPinVerDs.bmp)");
        if (m_zetData.hidePIN) {
            m_ui->lineEdit->setEnabled(false);
            m_ui->lineEdit->setText(QString::fromLatin1(kHiddenPin));
        }
    } else if (m_zetData.isSO) {
        setWindowTitle(ReturnString(2));
        m_ui->label_2->setText(ReturnString(3));
        m_ui->checkBox->hide();
        m_ui->graphicsView->setStyleSheet(
            "background-image: url(:/new/prefix1/resources/zetPinVerAdmin.bmp)");
    } else {
        setWindowTitle(ReturnString(4));
        m_ui->label_2->setText(ReturnString(5));
        m_ui->checkBox->show();
        m_ui->graphicsView->setStyleSheet(
            "background-image: url(:/new/prefix1/resources/zetPinVer.bmp)");
    }
    m_ui->label->setText(LabelText(m_zetData.label_data));
#ifdef ZET_PINDIALOG_TOOL_BUILD
    // This has to follow the variants: the asterisks of hidePIN make the field non-empty and so
    // enable the button. The field is disabled then, and no typing could enable the button later.
    m_ui->pushButton_2->setEnabled(!m_ui->lineEdit->text().isEmpty());
#endif
}

VerifyPinSig::~VerifyPinSig()
{
    EmptySecret(m_ui->lineEdit);
    delete m_ui;
}

// The constructor takes these in pairs, title first: 0 and 1 for signature, 2 and 3 for
// administrator, 4 and 5 for user. A new text in between would shift the pairs.
QString VerifyPinSig::ReturnString(int index)
{
    static const char* const trans_strings[] = {
        QT_TR_NOOP("Verify Signature PIN"), QT_TR_NOOP("Enter Your Signature PIN (Generate keys)"),
        QT_TR_NOOP("Verify Admin PIN"),     QT_TR_NOOP("Enter Your Admin PIN"),
        QT_TR_NOOP("Verify User PIN"),      QT_TR_NOOP("Enter Your User PIN"),
    };
    if (index < 0 || index >= static_cast<int>(sizeof trans_strings / sizeof trans_strings[0]))
        return QString();
    return tr(trans_strings[index]);
}

void VerifyPinSig::on_pushButton_clicked()
{
    m_zetData.status = PB_STATUS_ABORT;
    reject();
}

void VerifyPinSig::on_pushButton_2_clicked()
{
    // With hidePIN the field is emptied and pin_data and pin_data_size keep what the caller put
    // there.
    if (m_zetData.hidePIN)
        EmptySecret(m_ui->lineEdit);
    else
        TakeSecret(m_ui->lineEdit, m_zetData.pin_data, sizeof m_zetData.pin_data,
                   &m_zetData.pin_data_size);
    m_zetData.status = m_ui->checkBox->isChecked() ? PB_STATUS_OK_CHANGE : PB_STATUS_OK;
    accept();
}

void VerifyPinSig::on_lineEdit_textEdited(const QString& text)
{
#ifdef ZET_PINDIALOG_TOOL_BUILD
    m_ui->pushButton_2->setEnabled(!text.isEmpty());
#else
    (void)text; // "Verify" is always enabled
#endif
}

bool VerifyPinSig::event(QEvent* event)
{
    if (IsCardRemoved(event)) {
        m_zetData.status = PB_STATUS_REMOVED;
        reject();
    }
    return QDialog::event(event);
}

void VerifyPinSig::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        m_ui->retranslateUi(this);
}

void VerifyPinSig::hideEvent(QHideEvent* event)
{
    // Every end of the dialog (accept, reject, the card-removed event, a hide from outside)
    // empties the PIN field.
    EmptySecret(m_ui->lineEdit);
    QDialog::hideEvent(event);
}
