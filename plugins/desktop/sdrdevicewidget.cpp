#include "sdrdevicewidget.h"

#include "devicenamevalidator.h"

namespace {
// The model string of the USB receiver, whose records carry no network address.
const QString kUsbModel = QStringLiteral("Quillon");
}

SdrDeviceWidget::SdrDeviceWidget(const QString& model, const QString& serial, const QString& address,
                                 QWidget* parent)
    : QWidget(parent)
{
    setupUi(this);
    m_serial = serial;
    // Made after the form's own connection, so the name field is enabled first.
    connect(pbEdit, &QToolButton::toggled, this, &SdrDeviceWidget::onEdit, Qt::DirectConnection);
    lbSerial->setText(model + QStringLiteral(":  SN ") + serial);
    leAddress->setText(address);
    if (model == kUsbModel) {
        lbAddress->hide();
        leAddress->hide();
    }
    leName->setMaxLength(DeviceNameValidator::kMaxLength);
    leName->setValidator(new DeviceNameValidator(leName));
}

void SdrDeviceWidget::setName(const QString& name)
{
    leName->setText(name);
}

void SdrDeviceWidget::onEdit(bool checked)
{
    leName->setReadOnly(!checked);
    if (checked) {
        leName->setFocus();
        return;
    }
    emit nameChanged(m_serial, leName->text());
}
