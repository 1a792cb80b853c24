/*
 * Checks that each SdrDeviceInfo getter returns the value given to the constructor, that the
 * metaobject names the concrete class, and that changing the returned lists leaves the stored
 * lists alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sdrdeviceinfo.h"

TEST(SdrDeviceInfo, GettersReturnConstructorValuesDespiteArgumentOrder)
{
    const QVector<float> rates {39062.5f, 78125.f, 156250.f, 312500.f};
    const QVector<int> preamps {-20, -10, 0, 10};
    SdrDeviceInfo info("Tessmor", SdrDeviceInfoAbstract::Transceiver, "KRV06123",
                       QHostAddress("10.77.0.2"), 50003, 2, rates, preamps);

    EXPECT_EQ(info.model(), "Tessmor");
    EXPECT_EQ(info.type(), SdrDeviceInfoAbstract::Transceiver);
    EXPECT_EQ(info.serial(), "KRV06123");
    EXPECT_EQ(info.address(), QHostAddress("10.77.0.2"));
    EXPECT_EQ(info.port(), 50003);
    EXPECT_EQ(info.rxCount(), 2);
    EXPECT_EQ(info.sampleRates(), rates);
    EXPECT_EQ(info.preampList(), preamps);
    EXPECT_STREQ(info.metaObject()->className(), "SdrDeviceInfo");
}

TEST(SdrDeviceInfo, ListsAreCopies)
{
    SdrDeviceInfo info("Quillon", SdrDeviceInfoAbstract::Receiver, "Q1", QHostAddress(), 0, 1,
                       {48000.f}, {0, 10});
    // Writing to the returned vectors must not reach the object. QVector's implicit sharing copies
    // the data on the first write.
    QVector<float> rates = info.sampleRates();
    QVector<int> preamps = info.preampList();
    rates[0] = 1.f;
    preamps[1] = 99;
    EXPECT_EQ(info.sampleRates().at(0), 48000.f);
    EXPECT_EQ(info.preampList().at(1), 10);
}
