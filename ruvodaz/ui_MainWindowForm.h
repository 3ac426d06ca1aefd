/*
 * Builds a window that shows four credentials, one per row, each with a picture, a name, a status
 * picture, a status text and an action label. setupUi creates the widgets through the private
 * helpers, which set parent, object name and geometry, then has retranslateUi fill in the texts,
 * and last lets Qt connect the window's slots by object name. The widget pointers are public, so
 * code that uses the form can change states and texts through them once setupUi has run.
 */
#pragma once
// The main window's form: fixed places, pictures from the tool's resources, translatable texts in
// the context "MainWindow".
#include <QCoreApplication>
#include <QFrame>
#include <QGraphicsView>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QWidget>

// The pointers have no initial value, so none may be read before setupUi. They don't own the
// widgets: Qt deletes those through the parent chain, together with the window.
class Ui_MainWindow {
public:
    QWidget* centralWidget;
    QGraphicsView* graphicsView;
    QLabel* label_CardLabel;
    QLabel* label_PinType;
    QLabel* label_Pintype_2;
    // Separators, from top to bottom 7, 8, 9 and then 4; the numbers don't follow the places.
    QFrame* line_7;
    QFrame* line_8;
    QFrame* line_9;
    QFrame* line_4;
    QPushButton* pushButton_2;
    QGraphicsView* graphicsView_PIN;
    QLabel* label_Pin;
    QGraphicsView* graphicsView_PIN_Status;
    QLabel* label_PinStatus;
    QLabel* label_PinAction;
    QGraphicsView* graphicsView_SO_PIN;
    QLabel* label_SO_Pin;
    QGraphicsView* graphicsView_SoPin_Status;
    QLabel* label_SoPinStatus;
    QLabel* label_SoAction;
    QGraphicsView* graphicsView_Sig;
    QLabel* label_Sig;
    QGraphicsView* graphicsView_Sig_Status;
    QLabel* label_SigStatus;
    QLabel* label_SigAction;
    QGraphicsView* graphicsView_Bio;
    QLabel* label_Bio;
    QGraphicsView* graphicsView_Bio_Status;
    QLabel* label_BioStatus;
    QLabel* label_BioAction;

    // Gives the style sheet for a bitmap in the resources: "Pin" becomes "background-image:
    // url(:/new/prefix1/resources/Pin.bmp);". The name must match a resource file without its
    // extension.
    static QString Picture(const char* name)
    {
        return QStringLiteral("background-image: url(:/new/prefix1/resources/%1.bmp);")
            .arg(QLatin1String(name));
    }

    // Meant for one call per window: a second one would create another set of widgets and
    // overwrite the pointers to the first. No layout is used, so resizing the window moves
    // nothing.
    void setupUi(QMainWindow* window)
    {
        window->setObjectName("MainWindow");
        window->resize(541, 311);
        window->setWindowIcon(QIcon(QStringLiteral(":/new/prefix1/resources/ZETCard Unlock.ico")));
        centralWidget = new QWidget(window);
        centralWidget->setObjectName("centralWidget");
        // Created before its siblings because Qt stacks later children on top; made after them,
        // this full-size background would cover the labels and the button.
        graphicsView = View(centralWidget, "graphicsView", 0, 0, 541, 311, "Back");
        label_CardLabel = Label(centralWidget, "label_CardLabel", 25, 10, 471, 21);
        QFont labelFont(QStringLiteral("sans-serif"), 11);
        labelFont.setBold(true);
        label_CardLabel->setFont(labelFont);
        label_CardLabel->setStyleSheet(QStringLiteral("color: rgb(0, 0, 127);"));
        QFont heading(QStringLiteral("sans-serif"), 9);
        heading.setBold(true);
        label_PinType = Label(centralWidget, "label_PinType", 50, 70, 101, 16);
        label_PinType->setFont(heading);
        label_Pintype_2 = Label(centralWidget, "label_Pintype_2", 240, 70, 81, 16);
        label_Pintype_2->setFont(heading);
        // An HLine frame draws its line at mid-height, so the frame at y 90 with height 20 shows a
        // line near y 100, just above the row whose text starts at 110. The rows and the lines
        // repeat every 40 pixels.
        line_7 = Line(centralWidget, "line_7", 90);
        line_8 = Line(centralWidget, "line_8", 130);
        line_9 = Line(centralWidget, "line_9", 170);
        line_4 = Line(centralWidget, "line_4", 210);
        pushButton_2 = new QPushButton(centralWidget);
        pushButton_2->setObjectName("pushButton_2");
        pushButton_2->setGeometry(390, 270, 81, 32);
        pushButton_2->setFont(QFont(QStringLiteral("sans-serif"), 9));

        graphicsView_PIN = View(centralWidget, "graphicsView_PIN", 10, 105, 24, 31, "Pin");
        label_Pin = Label(centralWidget, "label_Pin", 50, 110, 81, 16);
        graphicsView_PIN_Status =
            View(centralWidget, "graphicsView_PIN_Status", 200, 107, 24, 31, "Green");
        label_PinStatus = Label(centralWidget, "label_PinStatus", 240, 110, 111, 16);
        label_PinAction = Action(centralWidget, "label_PinAction", 410, 110, 101, 21);

        graphicsView_SO_PIN = View(centralWidget, "graphicsView_SO_PIN", 10, 145, 24, 31, "Pin");
        label_SO_Pin = Label(centralWidget, "label_SO_Pin", 50, 150, 141, 16);
        graphicsView_SoPin_Status =
            View(centralWidget, "graphicsView_SoPin_Status", 200, 145, 24, 31, "Green");
        label_SoPinStatus = Label(centralWidget, "label_SoPinStatus", 240, 150, 81, 16);
        label_SoAction = Action(centralWidget, "label_SoAction", 410, 150, 101, 21);

        graphicsView_Sig = View(centralWidget, "graphicsView_Sig", 10, 180, 31, 31, "Sgntrue");
        label_Sig = Label(centralWidget, "label_Sig", 50, 190, 81, 16);
        graphicsView_Sig_Status =
            View(centralWidget, "graphicsView_Sig_Status", 200, 185, 24, 31, "Green");
        label_SigStatus = Label(centralWidget, "label_SigStatus", 240, 190, 111, 16);
        label_SigAction = Action(centralWidget, "label_SigAction", 410, 190, 101, 21);

        graphicsView_Bio = View(centralWidget, "graphicsView_Bio", 10, 220, 30, 31, "Bio");
        label_Bio = Label(centralWidget, "label_Bio", 50, 230, 131, 21);
        graphicsView_Bio_Status =
            View(centralWidget, "graphicsView_Bio_Status", 200, 230, 24, 31, "Green");
        label_BioStatus = Label(centralWidget, "label_BioStatus", 240, 230, 111, 21);
        label_BioAction = Action(centralWidget, "label_BioAction", 410, 230, 101, 21);

        window->setCentralWidget(centralWidget);
        // Needs every label and the button to exist, since it writes through their pointers.
        retranslateUi(window);
        // Finds children by object name and connects slots of the form on_pushButton_2_clicked, so
        // it must follow the naming of all widgets. Renaming an object name silently breaks such a
        // connection.
        QMetaObject::connectSlotsByName(window);
    }

    // Can be called again after a language change, but it also puts the status and action labels
    // back to the starting texts below, so the real states must then be shown anew.
    void retranslateUi(QMainWindow* window)
    {
        // The English text is the lookup key within the context; where no translation is found,
        // translate returns it unchanged.
        auto tr = [](const char* text) { return QCoreApplication::translate("MainWindow", text); };
        window->setWindowTitle(tr("Calvorant RUVOdaz"));
        label_CardLabel->setText(tr("Card label"));
        label_PinType->setText(tr("PIN Type"));
        label_Pintype_2->setText(tr("Status"));
        pushButton_2->setText(tr("Close"));
        label_Pin->setText(tr("PIN"));
        label_PinStatus->setText(tr("Valid"));
        label_PinAction->setText(tr("Change"));
        label_SO_Pin->setText(tr("Admin PIN"));
        label_SoPinStatus->setText(tr("Valid"));
        label_SoAction->setText(tr("Change"));
        label_Sig->setText(tr("Signature"));
        label_SigStatus->setText(tr("Valid"));
        label_SigAction->setText(tr("Unlock"));
        label_Bio->setText(tr("Biometric"));
        label_BioStatus->setText(tr("Absent"));
        label_BioAction->setText(tr("Change"));
    }

private:
    static QGraphicsView* View(QWidget* parent, const char* name, int x, int y, int w, int h,
                               const char* picture)
    {
        auto* view = new QGraphicsView(parent);
        view->setObjectName(name);
        view->setGeometry(x, y, w, h);
        // Without this the view's default frame would take a border off the picture's area.
        view->setFrameShape(QFrame::NoFrame);
        view->setStyleSheet(Picture(picture));
        return view;
    }
    static QLabel* Label(QWidget* parent, const char* name, int x, int y, int w, int h)
    {
        auto* label = new QLabel(parent);
        label->setObjectName(name);
        label->setGeometry(x, y, w, h);
        return label;
    }
    // An action text that looks like a link: underlined blue, grey when disabled.
    static QLabel* Action(QWidget* parent, const char* name, int x, int y, int w, int h)
    {
        QLabel* label = Label(parent, name, x, y, w, h);
        QFont font(QStringLiteral("sans-serif"), 9);
        font.setUnderline(true);
        label->setFont(font);
        QPalette palette = label->palette();
        // Active and Inactive get the same blue, so the text doesn't change colour when the window
        // loses focus.
        palette.setColor(QPalette::Active, QPalette::WindowText, QColor(0, 0, 255));
        palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(0, 0, 255));
        palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
        label->setPalette(palette);
        // Only the look of a link: a QLabel has no clicked signal, so clicks must be caught some
        // other way.
        label->setCursor(Qt::PointingHandCursor);
        return label;
    }
    static QFrame* Line(QWidget* parent, const char* name, int y)
    {
        auto* line = new QFrame(parent);
        line->setObjectName(name);
        line->setGeometry(10, y, 501, 20);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        return line;
    }
};

namespace Ui {
// Gives the form the name Ui::MainWindow, the usual Qt convention, which lets a window class
// outside the namespace be called MainWindow too.
class MainWindow : public Ui_MainWindow {};
} // namespace Ui
