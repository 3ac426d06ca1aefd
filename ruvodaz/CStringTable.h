#pragma once
// An empty dialog class that the window, the layer and the administrator-card dialogs each hold
// one object of; it is never shown.
#include <QDialog>

class CStringTable : public QDialog {
public:
    explicit CStringTable(QWidget* parent = nullptr) : QDialog(parent) {}
};
