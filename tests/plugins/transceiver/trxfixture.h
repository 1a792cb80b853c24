#ifndef TRXFIXTURE_H
#define TRXFIXTURE_H

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>

#include <memory>

#include "device.h"
#include "qwait.h"
#include "trxsimulator.h"

// One simulated transceiver of the model under test at 10.77.0.2 in the test LAN,
// and a link to it.
class TrxFixture : public ::testing::Test
{
protected:
    static constexpr bool revisionA = ModelProfile::Protocol::revision == Revision::A;
    static constexpr quint16 port = ModelProfile::controlPort;
    using P = ModelProfile::Protocol;

    void SetUp() override
    {
        sim = std::make_unique<TrxSimulator>(
            QStringList {QString("%1@10.77.0.2:%2").arg(ModelProfile::model).arg(port)});
        ASSERT_TRUE(sim->isReady()) << sim->error().toStdString();
    }

    void TearDown() override
    {
        device.reset();
        sim.reset();
    }

    Status open() { return device->open(QHostAddress("10.77.0.2"), port); }

    // Opens the link and forgets the datagrams of the open.
    void openClean()
    {
        ASSERT_EQ(open(), Ok);
        sim->clear();
    }

    std::unique_ptr<TrxSimulator> sim;
    std::unique_ptr<Device> device = std::make_unique<Device>();
};

#endif // TRXFIXTURE_H
