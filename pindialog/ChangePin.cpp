/*
 * Lets the user replace a signature, admin or user PIN and returns the typed values and a status
 * in the caller's zetInitPINData. The constructor picks the wording from the record, each edit
 * decides again whether the change button is enabled, and that button compares the two new PINs
 * before the fields are taken over. Cancelling and card removal set their own status and reject.
 * Hiding the dialog empties the fields, so they must be read before accept.
 */
#include "ChangePin.h"

#include "DialogText.h"
#include "ui_ChangePin.h"

#include <QEvent>
#include <QHideEvent>

using namespace ZetDialogText;

ChangePin::ChangePin(zetInitPINData& data, QWidget* parent)
    : QDialog(parent, Qt::WindowFlags()), m_zetData(data), m_ui(new Ui::ChangePin)
{
    m_ui->setupUi(this);
    setFixedSize(388, 271);
    LimitPinField(m_ui->lineEdit);
    LimitPinField(m_ui->lineEdit_2);
    LimitPinField(m_ui->lineEdit_3);
    int base = 10;
    // User types 3 and 4 choose the signature texts whatever isSO says; isSO matters only for the
    // other types.
    if (m_zetData.p11UserType == 3 || m_zetData.p11UserType == 4) {
        base = 0;
        m_ui->graphicsView->setStyleSheet(
            "background-image: url(:/new/prefix1/resources/zetPinSetPukDs.bmp);");
    } else {
        base = m_zetData.isSO ? 5 : 10;
        m_ui->graphicsView->setStyleSheet(
            "background-image: url(:/new/prefix1/resources/zetPinSetPuk.bmp);");
    }
    // base is the start of a group of five texts: title, prompt, current, new, confirmation. With
    // base 5 the title is entry 5 and label_5 gets entry 9, the last admin text.
    setWindowTitle(ReturnString(base));
    m_ui->label_2->setText(ReturnString(base + 1));
    m_ui->label_3->setText(ReturnString(base + 2));
    m_ui->label_4->setText(ReturnString(base + 3));
    m_ui->label_5->setText(ReturnString(base + 4));
    // While hidden, the box cannot be ticked by the user, although on_pushButton_2_clicked still
    // reads its state to choose the status.
    m_ui->checkBox->hide();
    // Forces an end within the array, so a label that fills it completely loses its last byte.
    m_zetData.label_data[sizeof m_zetData.label_data - 1] = 0;
    m_ui->label->setText(LabelText(m_zetData.label_data));
}

ChangePin::~ChangePin()
{
    EmptyFields();
    delete m_ui;
}

QString ChangePin::ReturnString(int index)
{
#ifdef ZET_PINDIALOG_TOOL_BUILD
#define ZET_CONFIRM_NEW_PIN "Confirm New PIN"
#else
#define ZET_CONFIRM_NEW_PIN "Confirme New PIN"
#endif
    // The order is tied to the base values 0, 5 and 10 in the constructor, so a text added or
    // moved must keep the groups of five. QT_TR_NOOP only marks a text for translation; the lookup
    // happens in tr below, with the English text as its key.
    static const char* const trans_strings[] = {
        QT_TR_NOOP("Calvorant Change Signature PIN"),
        QT_TR_NOOP("Enter Your Signature PIN"),
        QT_TR_NOOP("Current Signature PIN"),
        QT_TR_NOOP("New Signature PIN"),
        QT_TR_NOOP(ZET_CONFIRM_NEW_PIN),
        QT_TR_NOOP("Calvorant Change Admin PIN"),
        QT_TR_NOOP("Enter Your Admin PIN"),
        QT_TR_NOOP("Current Admin PIN"),
        QT_TR_NOOP("New Admin PIN"),
        QT_TR_NOOP(ZET_CONFIRM_NEW_PIN),
        QT_TR_NOOP("Calvorant Change User PIN"),
        QT_TR_NOOP("Enter Your User Pin"),
        QT_TR_NOOP("Current User Pin"),
        QT_TR_NOOP("New User PIN"),
        QT_TR_NOOP(ZET_CONFIRM_NEW_PIN),
    };
#undef ZET_CONFIRM_NEW_PIN
    if (index < 0 || index >= static_cast<int>(sizeof trans_strings / sizeof trans_strings[0]))
        return QString();
    return tr(trans_strings[index]);
}

// textEdited reports typing by the user but not setText, so emptying the fields from code does not
// come through here.
void ChangePin::on_lineEdit_textEdited(const QString&)
{
    EnableDisableChangeButton();
}

void ChangePin::on_lineEdit_2_textEdited(const QString&)
{
    EnableDisableChangeButton();
}

void ChangePin::on_lineEdit_3_textEdited(const QString&)
{
    EnableDisableChangeButton();
}

void ChangePin::EnableDisableChangeButton()
{
    m_ui->pushButton_2->setEnabled(
        PinFieldsComplete(m_ui->lineEdit, m_ui->lineEdit_2, m_ui->lineEdit_3));
}

void ChangePin::on_pushButton_clicked()
{
    // CPinDialogBinding::Judge turns this status into ckeFunctionCancelled.
    m_zetData.status = PB_STATUS_ABORT;
    reject();
}

void ChangePin::on_pushButton_2_clicked()
{
    if (m_ui->lineEdit_2->text() != m_ui->lineEdit_3->text()) {
#ifdef ZET_PINDIALOG_TOOL_BUILD
        Critical(this, QStringLiteral("zetPinDialog"),
                 tr("New PIN and Confirmation PIN do not match"));
#else
        Critical(this, QStringLiteral("zEtPinDialog"),
                 QStringLiteral("New PIN and Confirmation PIN do not match"));
#endif
        // The dialog stays open with the record untouched, so the user can correct the entry.
        return;
    }
    // This has to come before accept, which hides the dialog and so empties the fields through
    // hideEvent.
    TakePinFields(m_ui->lineEdit, m_ui->lineEdit_2, m_ui->lineEdit_3, m_zetData);
    m_zetData.status = m_ui->checkBox->isChecked() ? PB_STATUS_OK_CHANGE : PB_STATUS_OK;
    accept();
}

void ChangePin::EmptyFields()
{
    EmptyPinFields(m_ui->lineEdit, m_ui->lineEdit_2, m_ui->lineEdit_3);
}

bool ChangePin::event(QEvent* event)
{
    // The event still goes on to QDialog::event after the rejection.
    if (IsCardRemoved(event)) {
        m_zetData.status = PB_STATUS_REMOVED;
        reject();
    }
    return QDialog::event(event);
}

void ChangePin::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        m_ui->retranslateUi(this);
}

void ChangePin::hideEvent(QHideEvent* event)
{
    // Every end of the dialog (accept, reject, the card-removed event, a hide from outside)
    // empties the PIN fields.
    EmptyFields();
    QDialog::hideEvent(event);
}
