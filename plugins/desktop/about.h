#ifndef ABOUT_H
#define ABOUT_H

#include <QDialog>

#include "ui_about.h"

// The About box: logo, program name and version, and Qt's own About box on request.
class About : public QDialog, public Ui::About
{
    Q_OBJECT

public:
    explicit About(QWidget* parent = nullptr);
};

#endif // ABOUT_H
