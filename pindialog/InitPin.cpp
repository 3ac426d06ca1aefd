/*
 * Asks for a new PIN twice and hands it to the caller through a zetInitPINData record held by
 * reference, which must outlive the dialog. Edits only enable or disable pushButton_2; clicking it
 * compares the two texts, moves the PIN into the record, sets the status and accepts. The abort
 * button and card removal set their own status and reject. Hiding the dialog wipes the fields, so
 * the PIN has to be taken before accept().
 */
#include "InitPin.h"

#include "DialogText.h"
#include "ui_InitPin.h"

#include <QEvent>
#include <QHideEvent>

using namespace ZetDialogText;

InitPin::InitPin(zetInitPINData& data, QWidget* parent)
    : QDialog(parent, Qt::WindowFlags()), m_zetData(data), m_ui(new Ui::InitPin)
{
    m_ui->setupUi(this);
    setFixedSize(388, 239);
    LimitPinField(m_ui->lineEdit);
    LimitPinField(m_ui->lineEdit_2);
#ifdef ZET_PINDIALOG_TOOL_BUILD
    m_ui->lineEdit->setGeometry(160, 90, 221, 20);
    m_ui->lineEdit_2->setGeometry(160, 120, 221, 20);
    m_ui->label_3->setGeometry(10, 90, 101, 20);
    m_ui->label_4->setGeometry(10, 120, 151, 20);
#endif
    // Each role owns four consecutive texts: with isSO zero, base is 4, so the title is entry 4
    // and the labels take entries 5, 6 and 7.
    const int base = m_zetData.isSO ? 0 : 4;
    setWindowTitle(ReturnString(base));
    m_ui->label_2->setText(ReturnString(base + 1));
    m_ui->label_3->setText(ReturnString(base + 2));
    m_ui->label_4->setText(ReturnString(base + 3));
    m_ui->label->setText(LabelText(m_zetData.label_data));
}

InitPin::~InitPin()
{
    // Needed for a dialog destroyed while still visible: a hide from the base destructor no longer
    // reaches this class's hideEvent. The fields are reached through m_ui, so this comes before
    // the delete.
    EmptyFields();
    delete m_ui;
}

QString InitPin::ReturnString(int index)
{
    static const char* const trans_strings[] = {
        QT_TR_NOOP("Calvorant Admin PIN"), QT_TR_NOOP("Enter Your Admin PIN"),
        QT_TR_NOOP("New Admin PIN"),       QT_TR_NOOP("Confirm New Admin Pin"),
        QT_TR_NOOP("Calvorant User PIN"),  QT_TR_NOOP("Enter Your User Pin"),
        QT_TR_NOOP("New User Pin"),        QT_TR_NOOP("Confirm New User Pin"),
    };
    if (index < 0 || index >= static_cast<int>(sizeof trans_strings / sizeof trans_strings[0]))
        return QString();
    return tr(trans_strings[index]);
}

void InitPin::on_lineEdit_textEdited(const QString&)
{
    EnableDisableChangeButton();
}

void InitPin::on_lineEdit_2_textEdited(const QString&)
{
    EnableDisableChangeButton();
}

void InitPin::EnableDisableChangeButton()
{
    const QString pin = m_ui->lineEdit->text();
    // Only the lengths are compared here: 1234 against 1243 enables the button, and the click
    // handler then turns the pair down.
    m_ui->pushButton_2->setEnabled(!pin.isEmpty() && pin.size() == m_ui->lineEdit_2->text().size());
}

void InitPin::on_pushButton_clicked()
{
    m_zetData.status = PB_STATUS_ABORT;
    reject();
}

void InitPin::on_pushButton_2_clicked()
{
    // The confirmation must match exactly: a PIN set with the other letter case of what the user
    // meant would lock him out.
    if (m_ui->lineEdit->text() != m_ui->lineEdit_2->text()) {
        Critical(this, QStringLiteral("zetPinDialog"),
                 QStringLiteral("New PIN and Confirmation PIN do not match"));
        return;
    }
    TakeSecret(m_ui->lineEdit, m_zetData.pin_data, sizeof m_zetData.pin_data,
               &m_zetData.pin_data_size);
    EmptySecret(m_ui->lineEdit_2);
    m_zetData.status = PB_STATUS_OK;
    accept();
}

void InitPin::EmptyFields()
{
    EmptySecret(m_ui->lineEdit);
    EmptySecret(m_ui->lineEdit_2);
}

bool InitPin::event(QEvent* event)
{
    if (IsCardRemoved(event)) {
        m_zetData.status = PB_STATUS_REMOVED;
        reject();
    }
    return QDialog::event(event);
}

void InitPin::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        // The form's texts empty the new-PIN field: its text is overwritten first.
        EmptySecret(m_ui->lineEdit);
        m_ui->retranslateUi(this);
    }
}

void InitPin::hideEvent(QHideEvent* event)
{
    // Every end of the dialog (accept, reject, the card-removed event, a hide from outside)
    // empties the PIN fields.
    EmptyFields();
    QDialog::hideEvent(event);
}
