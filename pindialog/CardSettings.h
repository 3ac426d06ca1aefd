#pragma once
// Whether an administrator card is to be used to unlock the user PIN, and whether
// diversification data is to be used, with that data.
#include "pkcsPinDialog.h"

#include <QDialog>

namespace Ui {
class CardSettings;
}

class CardSettings : public QDialog {
    Q_OBJECT

public:
    CardSettings(zetAdminData& data, bool needDiv, QWidget* parent = nullptr);
    ~CardSettings() override;

protected:
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void on_checkBox_stateChanged(int state);
    void on_checkBox_2_stateChanged(int state);
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();

private:
    zetAdminData& m_zetAdminData;
    Ui::CardSettings* m_ui;
};
