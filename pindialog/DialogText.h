#pragma once
// What every dialog does with the texts it shows and the secrets it takes.
#include <QString>

#include <cstddef>

class QEvent;
class QLineEdit;
class QWidget;
struct zetInitPINData;

namespace ZetDialogText {

// Widest PIN or PUK that fits a 64-byte record field with its zero byte.
constexpr int kMaxPinLength = 63;
// The type of the card-removed event that a host may post to an open dialog.
constexpr int kCardRemovedEvent = 1001;

// A token label: Latin-1 text up to its first zero byte, never beyond the 32 bytes of the field.
QString LabelText(const unsigned char (&label)[32]);

// A PIN or PUK field: password echo and at most kMaxPinLength code units.
void LimitPinField(QLineEdit* field);

// Moves the typed text of field into a record field: the field is emptied at once, the low
// 8 bits of each UTF-16 code unit are written to out (at most outSize - 1 of them) followed by a
// zero byte, the count goes to *size, and the text's own buffer is overwritten.
void TakeSecret(QLineEdit* field, unsigned char* out, size_t outSize, long* size);

// Empties field and overwrites its text's buffer.
void EmptySecret(QLineEdit* field);

// The three fields of the PIN change, PIN initialisation and PIN unlock dialogs: the current PIN
// (or the PUK), the new PIN and its confirmation.
// Their OK button is enabled when all three hold text and the two new ones are the same.
bool PinFieldsComplete(const QLineEdit* current, const QLineEdit* pin,
                       const QLineEdit* confirmation);
// Moves the new PIN and the current one into the record (TakeSecret) and empties the
// confirmation.
void TakePinFields(QLineEdit* current, QLineEdit* pin, QLineEdit* confirmation,
                   zetInitPINData& data);
// Empties the three fields (EmptySecret).
void EmptyPinFields(QLineEdit* current, QLineEdit* pin, QLineEdit* confirmation);

// Overwrites the buffer of text in place when text is its only holder.
void WipeText(QString& text);

// A critical message box with one OK button.
void Critical(QWidget* parent, const QString& title, const QString& text);

// True for the card-removed event.
bool IsCardRemoved(const QEvent* event);

} // namespace ZetDialogText
