#ifndef DEVICENAMEVALIDATOR_H
#define DEVICENAMEVALIDATOR_H

#include <QValidator>

// Device names travel to the clients inside a text message whose fields are split on
// ";", "," and ":", so a name must not hold those characters, nor control characters.
class DeviceNameValidator : public QValidator
{
    Q_OBJECT

public:
    static constexpr int kMaxLength = 64;

    explicit DeviceNameValidator(QObject* parent = nullptr);

    // At most kMaxLength characters (code points), none of ";", ",", ":" or a control character.
    static bool isValidName(const QString& name);

    State validate(QString& input, int& pos) const override;
};

#endif // DEVICENAMEVALIDATOR_H
