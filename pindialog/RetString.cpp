/*
 * Looks up an error text by index and translates it: 0 is a changed PIN whose synchronisation
 * failed, 1 a failed change, and other values give an empty string.
 */
#include "RetString.h"

RetString::RetString() : QDialog(nullptr, Qt::WindowFlags()) {}

QString RetString::ReturnString(int index)
{
    // The macro only marks the literals for extraction; tr() uses them as lookup keys at run time.
    static const char* const trans_strings[] = {
        QT_TRANSLATE_NOOP("QDialog", "PIN was changed. Synchronising the DS PIN and User PIN "
                                     "failed. Make sure that they both have the same value, or "
                                     "check if one of them is locked."),
        QT_TRANSLATE_NOOP("QDialog", "Failed to change the PIN value"),
    };
    if (index < 0 || index >= static_cast<int>(sizeof trans_strings / sizeof trans_strings[0]))
        return QString();
    // Without its own meta-object the class translates in its base's context, "QDialog".
    return tr(trans_strings[index]);
}
