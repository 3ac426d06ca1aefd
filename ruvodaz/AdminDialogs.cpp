/*
 * Builds three fixed-size Qt dialogs in code: an information box, a prompt to unlock or change a
 * PIN with an optional administrator card, and a list of card readers to choose from. Each
 * constructor has its form create the widgets, set first texts and connect the slots by name; the
 * texts for display then come from MainWindow::ReturnString, in the constructor for the
 * information box and in SetGUI for the other two. SetGUI therefore has to run before those two
 * are shown. Their buttons leave the answer in members, with m_Status 0 for going on and 23 for
 * cancel.
 */
#include "AdminDialogs.h"

#include "DialogPaths.h"
#include "MainWindow.h"
#include "ZOLV/PkcsLayer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsView>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTranslator>

#include <cstring>

namespace {

const char kBack[] = "background-image: url(:/new/prefix1/resources/Back.bmp);";

// The context is passed by hand because the forms share this one helper. Without a matching
// translation Qt returns the source text, so a form is never blank for lack of one.
QString Tr(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text);
}

QFont Points(int size, bool bold = false)
{
    QFont font(QStringLiteral("sans-serif"), size);
    font.setBold(bold);
    return font;
}

// The parent owns the new widget and deletes it. The object name is more than a label:
// connectSlotsByName uses it to find the handler, so renaming "pushButton_OK" would cut off
// on_pushButton_OK_clicked.
template <class W>
W* Make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    W* widget = new W(parent);
    widget->setObjectName(name);
    widget->setGeometry(x, y, w, h);
    return widget;
}

// Has to be made before the other widgets of a form. Later siblings lie above earlier ones, so a
// view of this size made last would cover the controls and take their clicks.
QGraphicsView* Background(QWidget* parent, int w, int h)
{
    auto* view = Make<QGraphicsView>(parent, "graphicsView", 0, 0, w, h);
    view->setStyleSheet(kBack);
    return view;
}

} // namespace

// ---- Forms ----

void Ui_AdminInfo::setupUi(QDialog* dialog)
{
    dialog->setObjectName("AdminInfo");
    dialog->setFixedSize(400, 300);
    graphicsView = Background(dialog, 401, 301);
    pushButton = Make<QPushButton>(dialog, "pushButton", 170, 270, 75, 23);
    pushButton->setFont(Points(9));
    m_Info1 = Make<QLabel>(dialog, "m_Info1", 10, 40, 381, 51);
    m_Info2 = Make<QLabel>(dialog, "m_Info2", 10, 90, 381, 31);
    m_Info3 = Make<QLabel>(dialog, "m_Info3", 10, 140, 381, 61);
    m_Info4 = Make<QLabel>(dialog, "m_Info4", 10, 210, 381, 41);
    for (QLabel* info : {m_Info1, m_Info2, m_Info3, m_Info4})
        info->setFont(Points(9));
    retranslateUi(dialog);
    // Comes after all widgets are made, since it searches the dialog's existing children by object
    // name. Here it ties the button's clicked signal to on_pushButton_clicked.
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_AdminInfo::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(Tr("AdminInfo", "Dialog"));
    pushButton->setText(Tr("AdminInfo", "Close"));
    m_Info1->setText(Tr("AdminInfo", "info1"));
    m_Info2->setText(Tr("AdminInfo", "info2"));
    m_Info3->setText(Tr("AdminInfo", "info3"));
    m_Info4->setText(Tr("AdminInfo", "info4"));
}

void Ui_CAdminCard::setupUi(QDialog* dialog)
{
    dialog->setObjectName("CAdminCard");
    dialog->setFixedSize(289, 280);
    dialog->setFont(Points(9));
    // Stacked bottom to top in creation order: the check box ends on top.
    graphicsView = Background(dialog, 291, 280);
    pushButton_Cancel = Make<QPushButton>(dialog, "pushButton_Cancel", 20, 240, 100, 23);
    pushButton_Cancel->setFont(Points(9));
    pushButton_Unlock = Make<QPushButton>(dialog, "pushButton_Unlock", 170, 240, 100, 23);
    pushButton_Unlock->setFont(Points(9));
    label_OfCard = Make<QLabel>(dialog, "label_OfCard", 20, 10, 251, 20);
    label_OfCard->setFont(Points(9, true));
    label_OfCard->setStyleSheet(QStringLiteral("color: rgb(0, 0, 127);"));
    graphicsView_PIN = Make<QGraphicsView>(dialog, "graphicsView_PIN", 20, 50, 26, 37);
    graphicsView_PIN->setFrameShape(QFrame::NoFrame);
    graphicsView_PIN->setLineWidth(0);
    label_PinStat = Make<QLabel>(dialog, "label_PinStat", 60, 50, 141, 21);
    label_PinStat->setFont(Points(8));
    label_MainTxt = Make<QLabel>(dialog, "label_MainTxt", 50, 110, 191, 71);
    label_MainTxt->setMidLineWidth(1);
    // The box is a sibling of label_MainTxt, not its parent, and encloses it by position alone: x
    // 20 to 271 and y 90 to 211 around the label's 50 to 241 and 110 to 181. Moving one does not
    // move the other.
    groupBox = Make<QGroupBox>(dialog, "groupBox", 20, 90, 251, 121);
    QFont mono(QStringLiteral("monospace"), 7);
    mono.setStyleHint(QFont::Monospace);
    groupBox->setFont(mono);
    // Overlaps the right end of label_OfCard, so it must be created after that label to stay
    // visible and clickable.
    pushButton_Help = Make<QPushButton>(dialog, "pushButton_Help", 240, 10, 21, 23);
    checkBox_UseAdmin = Make<QCheckBox>(dialog, "checkBox_UseAdmin", 20, 220, 131, 17);
    checkBox_UseAdmin->setFont(Points(9));
    // The check box takes focus by mouse click only; the Tab key passes over it.
    checkBox_UseAdmin->setFocusPolicy(Qt::ClickFocus);
    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_CAdminCard::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(Tr("CAdminCard", "Dialog"));
    pushButton_Cancel->setText(Tr("CAdminCard", "Cancel"));
    pushButton_Unlock->setText(Tr("CAdminCard", "Unlock"));
    checkBox_UseAdmin->setText(Tr("CAdminCard", "Use Admin Card"));
    label_OfCard->setText(Tr("CAdminCard", "Card Label"));
    label_PinStat->setText(Tr("CAdminCard", "label"));
    label_MainTxt->setText(Tr("CAdminCard", "TextLabel"));
    groupBox->setTitle(QString());
    pushButton_Help->setText(Tr("CAdminCard", "?"));
}

void Ui_CSelectCard::setupUi(QDialog* dialog)
{
    dialog->setObjectName("CSelectCard");
    dialog->setFixedSize(301, 111);
    graphicsView = Background(dialog, 301, 111);
    pushButton_OK = Make<QPushButton>(dialog, "pushButton_OK", 220, 80, 75, 23);
    pushButton_OK->setFont(Points(9));
    pushButton_Cancel = Make<QPushButton>(dialog, "pushButton_Cancel", 10, 80, 75, 23);
    pushButton_Cancel->setFont(Points(9));
    label = Make<QLabel>(dialog, "label", 15, 10, 261, 20);
    label->setFont(Points(10, true));
    label->setAlignment(Qt::AlignCenter);
    // This is a copy, so the colours take effect only with setPalette below. The disabled group
    // gets its own grey, as it would not follow the other two.
    QPalette palette = label->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(0, 0, 255));
    palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(0, 0, 255));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    label->setPalette(palette);
    comboBox = Make<QComboBox>(dialog, "comboBox", 10, 50, 281, 22);
    comboBox->setFont(Points(9));
    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_CSelectCard::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(Tr("CSelectCard", "Dialog"));
    pushButton_OK->setText(Tr("CSelectCard", "OK"));
    pushButton_Cancel->setText(Tr("CSelectCard", "Cancel"));
    label->setText(Tr("CSelectCard", "Please Select Card"));
}

// ---- AdminInfo ----

AdminInfo::AdminInfo(QWidget* parent) : QDialog(parent), ui(new Ui_AdminInfo)
{
    ui->setupUi(this);
    ui->pushButton->setText(MainWindow::ReturnString(33));
    // Loaded only to learn whether the translation file is there. It is never installed and ends
    // with the constructor, so it has no effect on the texts themselves.
    QTranslator probe;
    m_translated = probe.load(QStringLiteral("CalvorantRUVOdaz.qm"),
                              QString::fromStdString(ZetDialogPaths::Below("/bin")));
    QString texts[4] = {MainWindow::ReturnString(20), MainWindow::ReturnString(21),
                        MainWindow::ReturnString(22), MainWindow::ReturnString(23)};
    if (m_translated) {
        // Line breaks at fixed places, each on the text as it grows.
        const std::initializer_list<int> breaks[4] = {{56, 120}, {9}, {13, 62, 122}, {53, 108}};
        // Each position counts the breaks already put in. In the first text the break at 56 moves
        // the rest by one, so the one at 120 falls after 119 characters of the original text. The
        // positions must stay in ascending order.
        for (int i = 0; i < 4; ++i)
            for (int at : breaks[i])
                texts[i].insert(at, QLatin1Char('\n')); // past the end: blanks up to the place
    }
    ui->m_Info1->setText(texts[0]);
    ui->m_Info2->setText(texts[1]);
    ui->m_Info3->setText(texts[2]);
    ui->m_Info4->setText(texts[3]);
}

// Frees only the form object; the widgets are children of the dialog and go with it.
AdminInfo::~AdminInfo()
{
    delete ui;
}

void AdminInfo::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QDialog::changeEvent(event);
}

void AdminInfo::on_pushButton_clicked()
{
    close();
}

// ---- CAdminCard ----

CAdminCard::CAdminCard(QWidget* parent)
    : QDialog(parent), ui(new Ui_CAdminCard), m_AdminInfo(new AdminInfo)
{
    ui->setupUi(this);
}

CAdminCard::~CAdminCard()
{
    delete ui;
}

// Reads m_StrLabel and m_ActionMode, so the caller sets both first. With a mode outside 5000 to
// 5004 only the card label is updated and the other texts stay as the form set them.
void CAdminCard::SetGUI()
{
    ui->label_OfCard->setText(m_StrLabel);
    const bool change = m_ActionMode == 5001 || m_ActionMode == 5004;
    const bool unlock = m_ActionMode == 5000 || m_ActionMode == 5002 || m_ActionMode == 5003;
    if (!change && !unlock)
        return;
    // Mode 5004, for example, counts as change: strings 64, 47 and 34 with Green.bmp. Mode 5000
    // counts as unlock: strings 63, 19 and 49 with icon_locked.bmp.
    ui->label_PinStat->setText(MainWindow::ReturnString(change ? 64 : 63));
    ui->graphicsView_PIN->setStyleSheet(
        QStringLiteral("background-image: url(:/new/prefix1/resources/%1.bmp);")
            .arg(change ? QStringLiteral("Green") : QStringLiteral("icon_locked")));
    ui->label_MainTxt->setText(MainWindow::ReturnString(change ? 47 : 19));
    ui->pushButton_Unlock->setText(MainWindow::ReturnString(change ? 34 : 49));
    ui->pushButton_Cancel->setText(MainWindow::ReturnString(33));
    ui->checkBox_UseAdmin->setText(MainWindow::ReturnString(66));
}

void CAdminCard::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QDialog::changeEvent(event);
}

// close() ends a modal run with the same result as Cancel does, so the caller has to tell them
// apart by m_Status. The tick is copied to a member here and is not followed while the dialog is
// open.
void CAdminCard::on_pushButton_Unlock_clicked()
{
    m_UseAdminCard = ui->checkBox_UseAdmin->isChecked();
    m_Status = 0;
    close();
}

// Drops the administrator-card choice even if the box is ticked, so a cancelled dialog never
// reports one.
void CAdminCard::on_pushButton_Cancel_clicked()
{
    m_Status = 23;
    m_UseAdminCard = false;
    close();
}

// Runs modally on top of this dialog and returns here once closed. The same window serves every
// click.
void CAdminCard::on_pushButton_Help_clicked()
{
    m_AdminInfo->exec();
}

// ---- CSelectCard ----

CSelectCard::CSelectCard(QWidget* parent, const std::string& libraryPath)
    : QDialog(parent), ui(new Ui_CSelectCard), m_libraryPath(libraryPath)
{
    ui->setupUi(this);
}

CSelectCard::~CSelectCard()
{
    delete ui;
}

// The layer is created on the first call and kept for later ones. InitializePKCS runs before the
// slot list is read and before any slot is turned into a reader name.
void CSelectCard::SetGUI()
{
    if (!m_layer)
        m_layer.reset(new PkcsLayer(m_libraryPath));
    m_layer->InitializePKCS();
    ui->label->setText(MainWindow::ReturnString(39));
    ui->pushButton_Cancel->setText(MainWindow::ReturnString(33));
    ui->pushButton_OK->setText(MainWindow::ReturnString(65));
    // A count of 200 or more, or a null slot array, leaves the combo box without entries; 199 is
    // the largest count listed. The texts are already set by then.
    if (slot_count >= 200 || zetslots == nullptr)
        return;
    for (unsigned long i = 0; i < slot_count; ++i) {
        char name[128];
        // Cleared for each slot so that nothing of the previous reader's name is left behind.
        std::memset(name, 0, sizeof name);
        // A slot whose name cannot be obtained is skipped, so a row number is not a slot index: if
        // the second of three slots fails, the third appears in row 1. The choice is therefore
        // handed on as a name.
        if (m_layer->ConvertSlotidToReaderName(zetslots[i], name, sizeof name) == 0)
            ui->comboBox->addItem(QString::fromLatin1(name));
    }
}

void CSelectCard::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QDialog::changeEvent(event);
}

// Latin-1 maps each byte to one character, so toLatin1 gives back the bytes of the name as it was
// listed. With no entries both forms of the name are empty.
void CSelectCard::on_pushButton_OK_clicked()
{
    userReaderName = ui->comboBox->currentText();
    baUserReaderName = userReaderName.toLatin1();
    m_Status = 0;
    hide();
}

// Leaves the reader names untouched, so they count only when m_Status is 0.
void CSelectCard::on_pushButton_Cancel_clicked()
{
    m_Status = 23;
    hide();
}
