/*
 * Checks the device-name rules twice. First the static DeviceNameValidator::isValidName is run on
 * a table of names. Then keys are typed into a device card's name field to show that forbidden
 * characters and excess length are refused as they are typed.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include "devicenamevalidator.h"
#include "sdrdevicewidget.h"

TEST(DeviceName, Validation)
{
    struct Case {
        const char* name;
        QString text;
        bool valid;
    };
    // By these cases, a name is valid up to 64 code points and may be empty. Semicolon, comma,
    // colon, control characters, DEL and C1 controls are refused.
    const Case cases[] = {
        {"empty", QString(), true},
        {"plain", QStringLiteral("Roof antenna 40m"), true},
        {"punctuation", QStringLiteral("Shack (left) - #2 / \"main\""), true},
        {"unicode", QStringLiteral("Empfänger Süd ✓"), true},
        {"64 characters", QString(64, QLatin1Char('a')), true},
        {"65 characters", QString(65, QLatin1Char('a')), false},
        // Characters outside the basic plane count once, not as two halves.
        {"64 astral characters", QString::fromUcs4(std::u32string(64, U'\U0001F4E1').c_str()), true},
        {"semicolon", QStringLiteral("a;b"), false},
        {"comma", QStringLiteral("a,b"), false},
        {"colon", QStringLiteral("a:b"), false},
        {"newline", QStringLiteral("a\nb"), false},
        {"tab", QStringLiteral("a\tb"), false},
        {"nul", QString(QChar(0)), false},
        {"delete", QStringLiteral("a\x7f"), false},
        {"C1 control", QString(QChar(0x85)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeviceNameValidator::isValidName(c.text), c.valid);
    }
}

TEST(DeviceName, TypingForbiddenCharactersIsRefused)
{
    SdrDeviceWidget card(QStringLiteral("Pimbrel"), QStringLiteral("1234"), QStringLiteral("10.0.0.2:50001"));
    card.show();
    // Edit mode is switched on and the name field focused so that the key clicks reach leName.
    card.pbEdit->setChecked(true);
    card.leName->setFocus();
    QTest::keyClicks(card.leName, QStringLiteral("Top;band,one:x"));
    // Each forbidden character is dropped and the rest keep their order, giving 11 characters.
    EXPECT_EQ(card.leName->text(), QStringLiteral("Topbandonex"));
    QTest::keyClicks(card.leName, QString(80, QLatin1Char('z')));
    // 11 characters plus 80 more would exceed the limit, so the field ends at exactly kMaxLength.
    EXPECT_EQ(card.leName->text().size(), DeviceNameValidator::kMaxLength);
}
