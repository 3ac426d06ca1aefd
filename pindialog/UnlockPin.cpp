/*
 * Collects the three entries of a PIN unlock and hands them to the caller. The constructor words
 * and dresses the window by pinType, edits decide whether the confirm button is enabled, and that
 * button's slot copies the fields into the record. The record is held by reference, so it must
 * outlive the dialog. Closing hides the window, and hiding empties the fields, so whatever is
 * wanted from them has to be taken before accept.
 */
#include "UnlockPin.h"

#include "DialogText.h"
#include "ui_UnlockPin.h"

#include <QEvent>
#include <QHideEvent>

using namespace ZetDialogText;

UnlockPin::UnlockPin(zetInitPINData& data, QWidget* parent)
    : QDialog(parent, Qt::WindowFlags()), m_zetData(data), m_ui(new Ui::UnlockPin)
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
#endif
    if (m_zetData.pinType == 1) {
        setWindowTitle(ReturnString(0));
        m_ui->label_2->setText(ReturnString(1));
        m_ui->graphicsView->setStyleSheet(
            "background-image: url(:/new/prefix1/resources/zetPinInitDs.bmp);");
    } else {
        setWindowTitle(ReturnString(2));
        m_ui->label_2->setText(ReturnString(3));
        m_ui->graphicsView->setStyleSheet(
            "background-image: url(:/new/prefix1/resources/zetPinInit.bmp);");
    }
    m_ui->label->setText(LabelText(m_zetData.label_data));
}

UnlockPin::~UnlockPin()
{
    // The fields are reached through m_ui, so they are emptied before it is deleted; this also
    // covers a dialog that is destroyed without a hide event.
    EmptyFields();
    delete m_ui;
}

// Titles stand at the even indexes and the label_2 texts at the odd ones, so the constructor takes
// 0 and 1 or 2 and 3; an index outside 0 to 3 gives an empty string.
QString UnlockPin::ReturnString(int index)
{
    static const char* const trans_strings[] = {
        QT_TR_NOOP("Calvorant Unlock Signature PIN"),
        QT_TR_NOOP("Unlock Signature PIN"),
        QT_TR_NOOP("Calvorant Unlock User PIN"),
        QT_TR_NOOP("Unlock User PIN"),
    };
    if (index < 0 || index >= static_cast<int>(sizeof trans_strings / sizeof trans_strings[0]))
        return QString();
    return tr(trans_strings[index]);
}

void UnlockPin::on_lineEdit_textEdited(const QString&)
{
    EnableDisableButtons();
}

void UnlockPin::on_lineEdit_2_textEdited(const QString&)
{
    EnableDisableButtons();
}

void UnlockPin::on_lineEdit_3_textEdited(const QString&)
{
    EnableDisableButtons();
}

void UnlockPin::EnableDisableButtons()
{
    m_ui->pushButton_2->setEnabled(
        PinFieldsComplete(m_ui->lineEdit, m_ui->lineEdit_2, m_ui->lineEdit_3));
}

void UnlockPin::on_pushButton_clicked()
{
    // Escape ends in QDialog::reject without passing here, so status then keeps the value it had
    // before.
    m_zetData.status = PB_STATUS_ABORT;
    reject();
}

void UnlockPin::on_pushButton_2_clicked()
{
    // On a mismatch the dialog stays open and the record is left as it was; the PUK is not
    // compared with anything here.
    if (m_ui->lineEdit_2->text() != m_ui->lineEdit_3->text()) {
        Critical(this, QStringLiteral("zEtPinDialog"),
                 QStringLiteral("New PIN and Confirmation PIN do not match"));
        return;
    }
    TakePinFields(m_ui->lineEdit, m_ui->lineEdit_2, m_ui->lineEdit_3, m_zetData);
    m_zetData.status = PB_STATUS_OK;
    accept();
}

void UnlockPin::EmptyFields()
{
    EmptyPinFields(m_ui->lineEdit, m_ui->lineEdit_2, m_ui->lineEdit_3);
}

bool UnlockPin::event(QEvent* event)
{
    if (IsCardRemoved(event)) {
        m_zetData.status = PB_STATUS_REMOVED;
        reject();
    }
    return QDialog::event(event);
}

void UnlockPin::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        m_ui->retranslateUi(this);
}

void UnlockPin::hideEvent(QHideEvent* event)
{
    // Every end of the dialog (accept, reject, the card-removed event, a hide from outside)
    // empties the PIN fields.
    EmptyFields();
    QDialog::hideEvent(event);
}
