/*
 * Sets up the About tool window from its form, with the application's name and version, and opens
 * Qt's About box on request.
 */
#include "about.h"

#include <QCoreApplication>
#include <QMessageBox>

About::About(QWidget* parent)
    : QDialog(parent, Qt::Tool)
{
    setupUi(this);
    setWindowTitle(QCoreApplication::applicationName());
    label_3->setText(tr("Version: ") + QCoreApplication::applicationVersion());
    connect(pbAboutQt, &QPushButton::clicked, this, [this] { QMessageBox::aboutQt(this, QString()); });
}
