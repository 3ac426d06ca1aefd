/*
 * Shows a fixed-size form that takes no input here and reloads its texts when the application
 * language changes at run time.
 */
#include "GenDialog.h"

#include "ui_GenDialog.h"

#include <QEvent>

GenDialog::GenDialog(QWidget* parent) : QWidget(parent), m_ui(new Ui::GenDialog)
{
    m_ui->setupUi(this);
    setFixedSize(270, 79);
}

GenDialog::~GenDialog()
{
    delete m_ui;
}

void GenDialog::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        m_ui->retranslateUi(this);
}
