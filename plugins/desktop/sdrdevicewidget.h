#ifndef SDRDEVICEWIDGET_H
#define SDRDEVICEWIDGET_H

#include <QString>
#include <QWidget>

#include "ui_sdrdevicewidget.h"

// One device card: model and serial, network address, and the operator's name for
// the device, edited in place and reported when the edit button is released.
class SdrDeviceWidget : public QWidget, public Ui::SdrDeviceWidget
{
    Q_OBJECT

public:
    SdrDeviceWidget(const QString& model, const QString& serial, const QString& address,
                    QWidget* parent = nullptr);

    void setName(const QString& name);
    QString serial() const { return m_serial; }

signals:
    void nameChanged(QString serial, QString name);

private:
    void onEdit(bool checked);

    QString m_serial;
};

#endif // SDRDEVICEWIDGET_H
