#include "DialogText.h"

#include "pkcsPinDialog.h"

#include <QEvent>
#include <QLineEdit>
#include <QMessageBox>

#include <cstring>
#include <string.h>

namespace ZetDialogText {

QString LabelText(const unsigned char (&label)[32])
{
    const char* text = reinterpret_cast<const char*>(label);
    return QString::fromLatin1(text, static_cast<qsizetype>(qstrnlen(text, sizeof label)));
}

void LimitPinField(QLineEdit* field)
{
    field->setMaxLength(kMaxPinLength);
}

void WipeText(QString& text)
{
    // Only a buffer that nobody else shares may be overwritten; data() would otherwise copy it
    // first. Once the field is emptied, the taken text is the only holder of its buffer.
    if (!text.isEmpty() && text.isDetached())
        explicit_bzero(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    text = QString();
}

void TakeSecret(QLineEdit* field, unsigned char* out, size_t outSize, long* size)
{
    // The text is taken once and the field emptied at once (which also drops its edit history),
    // so that the taken copy is the one holder of the typed buffer, and that is overwritten
    // below. Out of reach: copies that Qt's line control and the input method made while the
    // user typed, freed without being overwritten.
    QString text = field->text();
    field->setText(QString());
    const QChar* units = text.unicode();
    size_t n = static_cast<size_t>(text.size());
    if (outSize == 0)
        n = 0;
    else if (n > outSize - 1)
        n = outSize - 1;
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(units[i].unicode() & 0xFF);
    if (outSize > 0)
        out[n] = 0;
    *size = static_cast<long>(n);
    WipeText(text);
}

void EmptySecret(QLineEdit* field)
{
    if (field->text().isEmpty())
        return;
    QString text = field->text();
    field->setText(QString());
    WipeText(text);
}

void Critical(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::critical(parent, title, text, QMessageBox::Ok);
}

bool IsCardRemoved(const QEvent* event)
{
    return event != nullptr && static_cast<int>(event->type()) == kCardRemovedEvent;
}

bool PinFieldsComplete(const QLineEdit* current, const QLineEdit* pin,
                       const QLineEdit* confirmation)
{
    const QString newPin = pin->text();
    const QString confirmed = confirmation->text();
    return !current->text().isEmpty() && !newPin.isEmpty() && !confirmed.isEmpty() &&
           newPin == confirmed && newPin.size() == confirmed.size();
}

void TakePinFields(QLineEdit* current, QLineEdit* pin, QLineEdit* confirmation,
                   zetInitPINData& data)
{
    TakeSecret(pin, data.pin_data, sizeof data.pin_data, &data.pin_data_size);
    TakeSecret(current, data.old_pin_data, sizeof data.old_pin_data, &data.old_pin_data_size);
    EmptySecret(confirmation);
}

void EmptyPinFields(QLineEdit* current, QLineEdit* pin, QLineEdit* confirmation)
{
    EmptySecret(current);
    EmptySecret(pin);
    EmptySecret(confirmation);
}

} // namespace ZetDialogText
