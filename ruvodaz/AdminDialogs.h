#pragma once
// The administrator-card dialogs: CAdminCard (whether an administrator card answers the card's
// challenge), CSelectCard (which of several cards to work on) and AdminInfo (help on
// administrator cards). Each re-applies its form texts on a language change.
#include "CStringTable.h"
#include "zetControlCodes.h"

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <memory>
#include <string>

class PkcsLayer;
class QCheckBox;
class QComboBox;
class QGraphicsView;
class QGroupBox;
class QLabel;
class QPushButton;

class Ui_AdminInfo {
public:
    QGraphicsView* graphicsView;
    QPushButton* pushButton;
    QLabel* m_Info1;
    QLabel* m_Info2;
    QLabel* m_Info3;
    QLabel* m_Info4;
    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

class Ui_CAdminCard {
public:
    QGraphicsView* graphicsView;
    QPushButton* pushButton_Cancel;
    QPushButton* pushButton_Unlock;
    QLabel* label_OfCard;
    QGraphicsView* graphicsView_PIN;
    QLabel* label_PinStat;
    QLabel* label_MainTxt;
    QGroupBox* groupBox;
    QPushButton* pushButton_Help;
    QCheckBox* checkBox_UseAdmin;
    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

class Ui_CSelectCard {
public:
    QGraphicsView* graphicsView;
    QPushButton* pushButton_OK;
    QPushButton* pushButton_Cancel;
    QLabel* label;
    QComboBox* comboBox;
    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

class AdminInfo : public QDialog {
    Q_OBJECT

public:
    explicit AdminInfo(QWidget* parent = nullptr);
    ~AdminInfo() override;
    Ui_AdminInfo* ui;
    // Whether the translation file was found (the texts then get their extra line breaks).
    bool m_translated = false;

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void on_pushButton_clicked();

private:
    CStringTable m_CStringTable;
};

class CAdminCard : public QDialog {
    Q_OBJECT

public:
    explicit CAdminCard(QWidget* parent = nullptr);
    ~CAdminCard() override;
    void SetGUI();

    long m_ActionMode = 0;
    bool m_ItIsAdminCard = false;
    QString m_StrLabel;
    long m_Status = 23;
    bool m_UseAdminCard = false;
    Ui_CAdminCard* ui;
    AdminInfo* Info() { return m_AdminInfo.get(); }

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void on_pushButton_Cancel_clicked();
    void on_pushButton_Unlock_clicked();
    void on_pushButton_Help_clicked();

private:
    CStringTable m_CStringTable;
    std::unique_ptr<AdminInfo> m_AdminInfo;
};

class CSelectCard : public QDialog {
    Q_OBJECT

public:
    explicit CSelectCard(QWidget* parent = nullptr, const std::string& libraryPath = std::string());
    ~CSelectCard() override;
    void SetGUI();

    const CK_SLOT_ID* zetslots = nullptr;
    unsigned long slot_count = 0;
    QString userReaderName;
    QByteArray baUserReaderName;
    long m_Status = 23;
    Ui_CSelectCard* ui;

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void on_pushButton_OK_clicked();
    void on_pushButton_Cancel_clicked();

private:
    CStringTable m_CStringTable;
    std::string m_libraryPath;
    // The dialog's own layer: made at the first SetGUI, finalised when the dialog goes.
    std::unique_ptr<PkcsLayer> m_layer;
};
