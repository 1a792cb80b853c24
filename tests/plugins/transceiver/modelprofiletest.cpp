/*
 * Checks the compile-time ModelProfile of the model this test is built for against a table of the
 * three known models. It also checks the tables that all models share, and the metadata of the
 * built plugin file. expected() picks the table row whose model name matches ModelProfile::model.
 * If no row matches, it fails the test and returns the first row, so the field checks still have
 * something to compare.
 */
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QPluginLoader>
#include <QString>

#include <vector>

#include "modelprofile.h"

namespace {

// Holds one row of expected values per model. It is compared field by field with the ModelProfile
// constants.
struct Expected {
    const char* model;
    Revision revision;
    quint8 deviceId;
    quint8 bootId;
    const char* serialPrefix;
    quint16 firmwareMajor;
    quint16 firmwareMinor;
    const char* familyText;
    std::array<float, 4> rates;
    const char* delayTable0;
    const char* delayTable3;
    const char* paramList;
    const char* driverClass;
    const char* familyClass;
    const char* missingDevice;
    const char* mismatch;
};

// Tessmor and Halvar share revision B, the rates, the delay table names and the parameter list
// name, but differ in their ids, firmware and class names.
const std::vector<Expected> kExpected = {
    {"Pimbrel", Revision::A, 0x03, 0x33, "KRV03", 5, 0, "Halvar/", {48000, 96000, 192000, 384000},
     "timeDelay48kHz", "timeDelay384kHz", "PimbrelParam", "PimbrelDriver", "SdrPimbrel",
     "Pointer pSdrPimbrel is null", "Recieve info is not Pimbrel"},
    {"Tessmor", Revision::B, 0x32, 0x31, "KRV06", 52, 8, "Tessmor/", {39062.5f, 78125, 156250, 312500},
     "timeDelay39kHz", "timeDelay312kHz", "HalvarParam", "TessmorDriver", "SdrTessmor",
     "Pointer pSdrTessmor is null", "Recieve info is not Tessmor"},
    {"Halvar", Revision::B, 0x01, 0x00, "KRV05", 33, 8, "Halvar/", {39062.5f, 78125, 156250, 312500},
     "timeDelay39kHz", "timeDelay312kHz", "HalvarParam", "HalvarDriver", "SdrHalvar",
     "Pointer pSdrHalvar is null", "Recieve info is not Halvar"},
};

const Expected& expected()
{
    for (const Expected& e : kExpected)
        if (QString(e.model) == ModelProfile::model)
            return e;
    ADD_FAILURE() << "no expectation for " << ModelProfile::model;
    return kExpected.front();
}

} // namespace

TEST(ModelProfile, MatchesTheModelTable)
{
    const Expected& e = expected();
    EXPECT_STREQ(ModelProfile::pluginName, e.model);
    EXPECT_EQ(ModelProfile::Protocol::revision, e.revision);
    EXPECT_EQ(ModelProfile::deviceId, e.deviceId);
    EXPECT_EQ(ModelProfile::bootId, e.bootId);
    EXPECT_STREQ(ModelProfile::serialPrefix, e.serialPrefix);
    EXPECT_EQ(ModelProfile::firmwareMajor, e.firmwareMajor);
    EXPECT_EQ(ModelProfile::firmwareMinor, e.firmwareMinor);
    EXPECT_STREQ(ModelProfile::familyText, e.familyText);
    // This compares all four sample rates as one std::array.
    EXPECT_EQ(ModelProfile::sampleRates, e.rates);
    EXPECT_STREQ(ModelProfile::delayTableNames[0], e.delayTable0);
    EXPECT_STREQ(ModelProfile::delayTableNames[3], e.delayTable3);
    EXPECT_STREQ(ModelProfile::paramListName, e.paramList);
    EXPECT_STREQ(ModelProfile::driverClass, e.driverClass);
    EXPECT_STREQ(ModelProfile::familyClass, e.familyClass);
    EXPECT_STREQ(ModelProfile::missingDeviceWarning, e.missingDevice);
    EXPECT_STREQ(ModelProfile::modelMismatchWarning, e.mismatch);
}

TEST(ModelProfile, SharedTables)
{
    EXPECT_EQ(ModelProfile::rxCount, 2);
    EXPECT_EQ(ModelProfile::deviceType, 1);
    EXPECT_EQ(ModelProfile::controlPort, 50001);
    EXPECT_EQ(ModelProfile::preamps, (std::array<qint32, 4> {-20, -10, 0, 10}));
    // Only the first and the last delay tables are checked, each as eight entries.
    EXPECT_EQ(ModelProfile::timeDelay[0], (std::array<quint32, 8> {8, 8, 4, 3, 2, 2, 2, 2}));
    EXPECT_EQ(ModelProfile::timeDelay[3], (std::array<quint32, 8> {5, 4, 4, 2, 1, 1, 1, 1}));
    EXPECT_EQ(ModelProfile::decimateList, (std::array<qint32, 4> {0, 1, 2, 3}));
    EXPECT_EQ(ModelProfile::cicGainList, (std::array<quint8, 4> {0, 0, 0, 0}));
    EXPECT_STREQ(ModelProfile::paramKeys[0], "preamp");
    EXPECT_STREQ(ModelProfile::paramKeys[6], "pa_key");
}

TEST(ModelProfile, PluginFileCarriesNameAndVersion)
{
    // The plugin file is looked up in VALKOR_BIN_DIR as lib<pluginName>.so.
    const QString path = QString(VALKOR_BIN_DIR) + "/lib" + ModelProfile::pluginName + ".so";
    QPluginLoader loader(path);
    // metaData reads the plugin's embedded JSON without loading the library. An empty object means
    // the file was missing or could not be read, so the path is printed.
    const QJsonObject meta = loader.metaData();
    ASSERT_FALSE(meta.isEmpty()) << path.toStdString();
    EXPECT_EQ(meta.value("IID").toString(), "Norlund.plugin");
    EXPECT_EQ(meta.value("className").toString(), ModelProfile::interfaceClass);
    const QJsonObject data = meta.value("MetaData").toObject();
    EXPECT_EQ(data.value("name").toString(), ModelProfile::pluginName);
    EXPECT_EQ(data.value("version").toString(), "1.0.0");
}
