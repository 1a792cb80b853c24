#ifndef CALIBRATIONCONTROL_H
#define CALIBRATIONCONTROL_H

#include <QObject>

// The receiver's calibration: a user and an admin pair of a frequency factor and a
// gain correction in dB. The stream is scaled by both corrections minus the
// preamplifier setting, so levels stay calibrated whatever the preamplifier does.
class CalibrationControl : public QObject
{
    Q_OBJECT
public:
    explicit CalibrationControl(QObject* parent = nullptr);

    double userPreampCoeff() const { return m_userPreampCoeff; }
    double userFreqCoeff() const { return m_userFreqCoeff; }
    double adminPreampCoeff() const { return m_adminPreampCoeff; }
    double adminFreqCoeff() const { return m_adminFreqCoeff; }
    double preamp() const { return m_preamp; }
    // dB: userPreampCoeff + adminPreampCoeff - preamplifier setting.
    double streamPreampCoeff() const;
    void update();

public slots:
    void setUserPreampCoeff(double value);
    void setUserFreqCoeff(double value);
    void setAdminPreampCoeff(double value);
    void setAdminFreqCoeff(double value);
    void setPreamp(double value);

signals:
    void userPreampCoeffChanged(double value);
    void userFreqChanged(double value);
    void adminPreampCoeffChanged(double value);
    void adminFreqChanged(double value);
    void streamPreampCoeffChanged(double value);

private:
    // Stores a finite value that differs from the current one; true when it did.
    static bool change(double& member, double value);

    double m_userPreampCoeff = 0.0;
    double m_userFreqCoeff = 1.0;
    double m_adminPreampCoeff = 0.0;
    double m_adminFreqCoeff = 1.0;
    double m_preamp = 0.0;
};

#endif // CALIBRATIONCONTROL_H
