/*
 * Checks device names code point by code point, so the length limit counts a character outside the
 * BMP as one, not as two UTF-16 units.
 */
#include "devicenamevalidator.h"

#include <QVector>

DeviceNameValidator::DeviceNameValidator(QObject* parent)
    : QValidator(parent)
{
}

bool DeviceNameValidator::isValidName(const QString& name)
{
    const QVector<uint> codePoints = name.toUcs4();
    if (codePoints.size() > kMaxLength)
        return false;
    for (const uint c : codePoints) {
        if (c == ';' || c == ',' || c == ':')
            return false;
        if (QChar::category(c) == QChar::Other_Control)
            return false;
    }
    return true;
}

QValidator::State DeviceNameValidator::validate(QString& input, int& pos) const
{
    // A breaking edit gives Invalid, never Intermediate, so a line edit using this validator
    // refuses the keystroke.
    Q_UNUSED(pos)
    return isValidName(input) ? Acceptable : Invalid;
}
