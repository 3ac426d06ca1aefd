#pragma once
// The picture window that tells the user that a key pair is being generated.
#include <QWidget>

namespace Ui {
class GenDialog;
}

class GenDialog : public QWidget {
    Q_OBJECT

public:
    explicit GenDialog(QWidget* parent = nullptr);
    ~GenDialog() override;

protected:
    void changeEvent(QEvent* event) override;

private:
    Ui::GenDialog* m_ui;
};
