#pragma once
// Holder of the error texts of zetSetPinError, translated in the context "QDialog". It is never
// shown; it needs an application object to exist.
#include <QDialog>
#include <QString>

class RetString : public QDialog {
public:
    RetString();
    QString ReturnString(int index);
};
