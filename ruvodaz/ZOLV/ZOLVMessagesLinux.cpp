/*
 * Turns a message number into a text index, fetches the string from MainWindow and shows it in a
 * box that blocks until closed.
 */
#include "ZOLV/ZOLVMessagesLinux.h"

#include "MainWindow.h"

#include <QMessageBox>
#include <QString>

QString ZOLVMessagesLinux::MessageText(const unsigned int* addInfo, int mesgID)
{
    // Index 18 stays for any number without a case.
    int index = 18;
    switch (mesgID) {
    case 1:
        index = 53;
        break;
    case 2:
        index = 37;
        break;
    case 3:
        index = 38;
        break;
    case 4:
        index = 36;
        break;
    case 5:
        index = 52;
        break;
    default:
        break;
    }
    QString text = MainWindow::ReturnString(index);
    // For example, mesgID 1 with *addInfo 2 gives string 53 followed by " 2".
    if (addInfo != nullptr)
        text += QStringLiteral(" ") + QString::number(*addInfo);
    return text;
}

int ZOLVMessagesLinux::ZOLVMessageBox(const unsigned int* addInfo, int mesgID)
{
    // The result is 0 here too, so callers cannot tell a hidden box from a shown one.
    if (hideMessage)
        return 0;
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setInformativeText(MessageText(addInfo, mesgID));
    box.exec();
    return 0;
}
