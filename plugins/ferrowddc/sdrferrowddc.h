/*
 * Declares the Ferrow device factory used by the host's device manager; it owns a control object
 * that searches and builds drivers, and keeps a copy of the control's device list taken at each
 * search signal.
 */
#ifndef SDRFERROWDDC_H
#define SDRFERROWDDC_H

#include <QList>

#include "sdrdeviceabstract.h"

class SdrFerrowControl;

// The plug-in's device factory as the host's device manager sees it.
class SdrFerrowDDC : public SdrDeviceAbstract
{
    Q_OBJECT
public:
    static const QString m_model;

    explicit SdrFerrowDDC(QObject* parent = nullptr);
    ~SdrFerrowDDC() override;

    void searchAll() override;
    QList<SdrDeviceInfoAbstract*> deviceList() const override;
    bool check(SdrDeviceInfoAbstract* info) override;
    SdrDriverAbstract* create(SdrDeviceInfoAbstract* info) override;

private slots:
    void onSearch();

private:
    SdrFerrowControl* m_control;
    QList<SdrDeviceInfoAbstract*> m_snapshot;
};

#endif // SDRFERROWDDC_H
