/*
 * Pins down the shared contract types: the memory layout of Complex and its typedefs, the CwParam
 * defaults, the fixed enumerator values with int storage, a CodecInfo that keeps whatever it is
 * given, and the signals from BridgeAbstract's setDevicesName and setCommand. The bridge tests use
 * a stub whose manager getters all return null.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <type_traits>

#include "bridgeabstract.h"
#include "codecinfo.h"
#include "dspchannelabstract.h"
#include "norlundcomplex.h"
#include "sdrdriverabstract.h"
#include "sdrhardwareabstract.h"

TEST(ContractTypes, ComplexIsTwoPackedValues)
{
    Complex c;
    EXPECT_EQ(c.re, 0.0);
    EXPECT_EQ(c.im, 0.0);
    Complex a[3] = {{1, 2}, {3, 4}, {5, 6}};
    // Three Complex values of two doubles each take 48 bytes. Index 3 is the second value's im (4)
    // and index 4 is the third value's re (5), so re comes before im and there is no padding.
    const double* flat = reinterpret_cast<const double*>(a);
    EXPECT_EQ(sizeof(a), 48u);
    EXPECT_EQ(flat[3], 4.0);
    EXPECT_EQ(flat[4], 5.0);
    EXPECT_TRUE((std::is_same<Real, double>::value));
    EXPECT_TRUE((std::is_same<Complex32f, Norlund::complex<float>>::value));
    // Being trivially copyable lets blocks of samples be copied bytewise with memcpy.
    EXPECT_TRUE(std::is_trivially_copyable<Complex>::value);
}

TEST(ContractTypes, CwParamDefaults)
{
    SdrDriverAbstract::CwParam p;
    EXPECT_TRUE(p.enable);
    EXPECT_FALSE(p.breakIn);
    EXPECT_TRUE(p.iambic);
    EXPECT_FALSE(p.reversePaddle);
    EXPECT_EQ(p.breakInTimeout, 10u);
    EXPECT_EQ(p.wpm, 30u);
    EXPECT_EQ(p.pitch, 700u);
    EXPECT_EQ(p.front, 7u);
    EXPECT_EQ(p.width, 60u);
    EXPECT_TRUE((std::is_same<decltype(p.wpm), quint32>::value));
}

TEST(ContractTypes, EnumerationsHaveFixedValuesAndIntStorage)
{
    EXPECT_EQ(int(DspChannelAbstract::WFM), 7);
    EXPECT_EQ(int(DspChannelAbstract::VeryFast), 4);
    EXPECT_EQ(int(SdrHardwareAbstract::Any), -1);
    EXPECT_EQ(int(SdrHardwareAbstract::Device), 2);
    EXPECT_EQ(int(BridgeAbstract::ShowGui), 6);
    // Four bytes matches the int underlying type checked below.
    EXPECT_EQ(sizeof(DspChannelAbstract::Modulation), 4u);
    EXPECT_TRUE((std::is_same<std::underlying_type<DspChannelAbstract::AgcMode>::type, int>::value));
    EXPECT_TRUE((std::is_same<std::underlying_type<SdrHardwareAbstract::AccessType>::type, int>::value));
    // Any integer is a valid value of a fixed-type enumeration.
    auto m = static_cast<DspChannelAbstract::Modulation>(1000);
    EXPECT_EQ(int(m), 1000);
}

TEST(ContractTypes, CodecInfoStoresWithoutChecks)
{
    CodecInfo lossy("Opus", CodecInfoAbstract::Lossy);
    EXPECT_EQ(lossy.name(), "Opus");
    EXPECT_EQ(int(lossy.type()), 0);
    // The empty name and the type 5, which has no named enumerator here, are stored unchanged.
    CodecInfo odd("", static_cast<CodecInfoAbstract::Type>(5));
    EXPECT_EQ(int(odd.type()), 5);
    EXPECT_NE(odd.type(), CodecInfoAbstract::Lossy);
}

namespace {
// The stub only fills in the pure virtual getters; the tests below use BridgeAbstract's own
// members.
class BridgeStub : public BridgeAbstract
{
public:
    GuiManagerAbstract* guiManager() override { return nullptr; }
    DeviceManagerAbstract* deviceManager() override { return nullptr; }
    CodecManagerAbstract* codecManager() override { return nullptr; }
    NetworkManagerAbstract* networkManager() override { return nullptr; }
    DspManagerAbstract* dspManager() override { return nullptr; }
    SettingsAbstract* settings() override { return nullptr; }
    ControlAbstract* control() override { return nullptr; }
    void setQuitApp() override {}
};
} // namespace

TEST(ContractTypes, SetDevicesNameEmitsOnlyOnChange)
{
    BridgeStub bridge;
    QSignalSpy spy(&bridge, &BridgeAbstract::devicesNameChanged);
    QJsonObject names{{"SN1", "Attic"}};
    bridge.setDevicesName(names);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toJsonObject(), names);
    // The same object again emits nothing.
    bridge.setDevicesName(names);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(bridge.devicesNameCopy(), names);
    // An empty object differs from the stored one, so it emits again and clears devicesName.
    bridge.setDevicesName(QJsonObject{});
    EXPECT_EQ(spy.count(), 2);
    EXPECT_TRUE(bridge.devicesName.isEmpty());
}

TEST(ContractTypes, DefaultSetCommandEmitsWhateverValue)
{
    // QSignalSpy can only record the Command argument once its type is registered.
    qRegisterMetaType<BridgeAbstract::Command>("BridgeAbstract::Command");
    BridgeStub bridge;
    QSignalSpy spy(&bridge, &BridgeAbstract::command);
    // The value 3 is cast from an integer, and the default setCommand emits it without checking
    // it.
    bridge.setCommand(&bridge, static_cast<BridgeAbstract::Command>(3));
    ASSERT_EQ(spy.count(), 1);
}
