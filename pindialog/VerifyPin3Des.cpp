/*
 * Shows a challenge as hexadecimal text and turns the typed response into bytes in the caller's
 * record. The constructor checks the challenge size, so warnings can appear before the dialog
 * itself does. Verify then writes the response bytes and their count, and replaces the raw
 * challenge by its text. The record is shared by reference and must outlive the dialog. Hiding
 * empties the response field, so the response is copied before accept.
 */
#include "VerifyPin3Des.h"

#include "DialogText.h"
#include "ui_VerifyPin3Des.h"

#include <QEvent>
#include <QHideEvent>
#include <QMessageBox>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

using namespace ZetDialogText;

namespace {

// The largest challenge whose hexadecimal text fits back into chal_data with its zero byte.
constexpr long kMaxChallengeBytes = 31;
// Response digits that the conversion's work buffer takes (32 bytes).
constexpr int kMaxResponseDigits = 64;

// The high half of a byte comes first: 0xA3 gives a3, so 8 bytes give the 16 digits that the
// constructor expects. A refused size gives an empty text.
QString ChallengeText(const zetVerifyData& data)
{
    static const char digits[] = "0123456789abcdef";
    QString text;
    if (data.chal_data_size < 0 || data.chal_data_size > kMaxChallengeBytes)
        return text; // refused: nothing of chal_data is read
    for (long i = 0; i < data.chal_data_size; ++i) {
        text.append(QLatin1Char(digits[data.chal_data[i] >> 4]));
        text.append(QLatin1Char(digits[data.chal_data[i] & 0x0F]));
    }
    return text;
}

int NonBlankCount(const QString& text)
{
    int n = 0;
    for (const QChar c : text) {
        if (c != QLatin1Char(' '))
            ++n;
    }
    return n;
}

} // namespace

int getHEXtest(char c)
{
    if (c >= '1' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

bool isASCIIHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a hexadecimal digit and does not check for one. The character '7' is 0x37, so 'A' (0x41)
// gives 10 directly, while 'a' (0x61) gives 0x2A, which the mask brings down to 10 as well.
int toASCIIHexValue(char c)
{
    return c < 'A' ? c - '0' : (c - '7') & 0x0F;
}

void StringToHex(const QChar* string, unsigned char* byteArray, int* length)
{
    char work[kMaxResponseDigits] = {};
    int n = 0;
    for (const QChar* p = string; p != nullptr && p->unicode() != 0; ++p) {
        if (p->unicode() == ' ')
            continue;
        if (n == kMaxResponseDigits)
            break;
        // A character replaced by 0 still takes up a digit place, so the pairing of the digits
        // after it does not shift.
        work[n++] = p->unicode() > 0xFF ? 0 : static_cast<char>(p->unicode());
    }
    *length = n / 2;
    // The text "1A 2b 3" leaves five digits in work: two pairs give 0x1A and 0x2B, and the 3 is
    // dropped.
    for (int k = 0; k < *length; ++k)
        byteArray[k] =
            static_cast<unsigned char>(16 * getHEXtest(work[2 * k]) + getHEXtest(work[2 * k + 1]));
    // work holds the typed response and is not read again, so a plain memset could be optimised
    // away here; explicit_bzero is not.
    explicit_bzero(work, sizeof work);
}

VerifyPin3Des::VerifyPin3Des(zetVerifyData& data, QWidget* parent)
    : QDialog(parent, Qt::WindowFlags()), m_zetData(data), m_ui(new Ui::VerifyPin3Des),
      setComplete(false)
{
    m_ui->setupUi(this);
    setFixedSize(388, 239);
#ifdef ZET_PINDIALOG_TOOL_BUILD
    m_ui->lineEdit->setGeometry(150, 90, 221, 20);
    m_ui->lineEdit_2->setGeometry(150, 120, 221, 20);
    m_ui->label_4->setGeometry(10, 90, 131, 20);
    m_ui->label_6->setGeometry(10, 120, 131, 20);
    SetTexts();
#endif
    // At most 64 digits besides blanks: the response never outgrows resp_data.
    m_ui->lineEdit_2->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^ *(?:[^ ] *){0,64}$")), m_ui->lineEdit_2));
    m_ui->label->setText(LabelText(m_zetData.label_data));
    // The warnings inform and do not stop the dialog. The challenge text has two digits for each
    // byte or is empty, so a size other than 8 brings up both boxes. A size of 10 leaves the
    // Verify button alone, a size of 40 disables it below.
    if (m_zetData.chal_data_size != 8) {
        const QString text = tr("zetData.chal_data_size != 8");
        QMessageBox::warning(this, text, text, QMessageBox::Cancel);
    }
    const QString challenge = ChallengeText(m_zetData);
    if (challenge.size() != 16) {
        const QString text = tr("Error str of challenge != 16");
        QMessageBox::warning(this, text, text, QMessageBox::Cancel);
    }
    // A provisional value that Verify replaces. It is still there after a cancel, so the size
    // means nothing until status has been looked at.
    m_zetData.resp_data_size = m_zetData.chal_data_size;
    m_ui->lineEdit->setText(challenge);
    if (m_zetData.chal_data_size < 0 || m_zetData.chal_data_size > kMaxChallengeBytes)
        m_ui->pushButton_2->setEnabled(false); // only Close is left
}

VerifyPin3Des::~VerifyPin3Des()
{
    EmptySecret(m_ui->lineEdit_2);
    delete m_ui;
}

#ifdef ZET_PINDIALOG_TOOL_BUILD
QString VerifyPin3Des::ReturnString(int index)
{
    static const char* const trans_strings[] = {
        QT_TR_NOOP("Calvorant Challenge Response"),
        QT_TR_NOOP("Enter your Admin PIN"),
        QT_TR_NOOP("Challenge Data"),
        QT_TR_NOOP("Response Data"),
    };
    if (index < 0 || index >= static_cast<int>(sizeof trans_strings / sizeof trans_strings[0]))
        return QString();
    return tr(trans_strings[index]);
}
#endif

#ifdef ZET_PINDIALOG_TOOL_BUILD
void VerifyPin3Des::SetTexts()
{
    setWindowTitle(ReturnString(0));
    m_ui->label_2->setText(ReturnString(1));
    m_ui->label_4->setText(ReturnString(2));
    m_ui->label_6->setText(ReturnString(3));
}
#endif

void VerifyPin3Des::on_pushButton_clicked()
{
    setComplete = true;
    m_zetData.status = PB_STATUS_ABORT;
    reject();
}

void VerifyPin3Des::on_pushButton_2_clicked()
{
    setComplete = true;
    if (m_ui->lineEdit_2->text().isEmpty()) {
#ifdef ZET_PINDIALOG_TOOL_BUILD
        Critical(this, QStringLiteral("zetPinDialog"), tr("Please enter the response data"));
#else
        Critical(this, QStringLiteral("zetPinDialog"),
                 QStringLiteral("Please enter the the response data"));
#endif
        return;
    }
    const QString challenge = m_ui->lineEdit->text();
    if (challenge.size() >= static_cast<int>(sizeof m_zetData.chal_data))
        return; // cannot happen: a refused challenge disables "Verify"
    QString response = m_ui->lineEdit_2->text();
    m_ui->lineEdit_2->setText(QString());
    // The digits without blanks decide the size: blanks are skipped by the conversion as well.
    m_zetData.resp_data_size = qMin(NonBlankCount(response), kMaxResponseDigits) / 2;
    int converted = 0;
    StringToHex(response.unicode(), m_zetData.resp_data, &converted);
    // The size is at most 32, so this index stays inside the 64-byte array. For "12 34 5" the size
    // is 2 and the zero byte goes to index 2.
    m_zetData.resp_data[m_zetData.resp_data_size] = 0;
    WipeText(response);
    // For an 8-byte challenge this becomes 16, and chal_data changes from raw bytes to characters.
    // The caller has to put in a challenge and its size again before it uses the record for
    // another dialog.
    m_zetData.chal_data_size = challenge.size();
    for (int i = 0; i < challenge.size(); ++i)
        m_zetData.chal_data[i] = static_cast<unsigned char>(challenge.at(i).unicode() & 0xFF);
    m_zetData.chal_data[challenge.size()] = 0;
    m_zetData.status = PB_STATUS_OK;
    accept();
}

bool VerifyPin3Des::event(QEvent* event)
{
    // status is set before the reject so that the caller finds it when the dialog ends; the event
    // still goes on to QDialog afterwards.
    if (IsCardRemoved(event)) {
        m_zetData.status = PB_STATUS_REMOVED;
        reject();
    }
    return QDialog::event(event);
}

void VerifyPin3Des::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        m_ui->retranslateUi(this);
}

void VerifyPin3Des::hideEvent(QHideEvent* event)
{
    EmptySecret(m_ui->lineEdit_2);
    QDialog::hideEvent(event);
}
