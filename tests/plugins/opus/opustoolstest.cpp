/*
 * Checks the codec core against the opus-tools programs at OPUSDEC_PATH and OPUSENC_PATH, skipping
 * each test when its program is absent. In one direction the core codes a one-second stereo tone
 * into 10-ms packets, OggWriter wraps them into a file, opusdec turns it into raw floats and
 * ToneFit measures each channel. In the other, raw 16-bit PCM goes through opusenc with 10-ms
 * frames, OggReader splits the file into packets, the two header packets and the pre-skip are
 * removed, and the core's decode output is measured the same way. Each direction runs with both
 * the float and the 16-bit entry points.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <cmath>

#include "oggreader.h"
#include "oggwriter.h"
#include "opuscore.h"
#include "opustestsupport.h"
#include "tonefit.h"

// Checks against Debian's opus-tools, an implementation independent of the codec
// core: its packets must be ordinary Opus, and ordinary 10-ms Opus must decode.

namespace {

using S = OpusTestSupport;

// Runs a program and waits up to 60 s; standard error is merged into the output so a failure
// message can be printed. True only for a normal exit with code 0 in time.
bool runTool(const QString& program, const QStringList& args, QString& output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool done = p.waitForFinished(60000);
    output = QString::fromLocal8Bit(p.readAll());
    return done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

TEST(OpusTools, OpusdecDecodesTheCorePackets)
{
    if (!QFileInfo::exists(OPUSDEC_PATH))
        GTEST_SKIP() << "opusdec is not installed";
    const double fL = 1000, aL = 0.5, fR = 400, aR = 0.25;
    const auto tone = S::stereoTone(48000, 48000, fL, aL, fR, aR);
    // Both core entry points, process32f and process16s, must yield packets that opusdec decodes.
    for (bool int16 : {false, true}) {
        SCOPED_TRACE(int16 ? "process16s" : "process32f");
        OpusCore core;
        const QList<QByteArray> packets = S::encode(core, tone, 480, int16);
        // 48000 samples in frames of 480 give exactly 100 packets.
        ASSERT_EQ(packets.size(), 100);
        // The encoder's own lookahead at 48 kHz with the audio application.
        OggWriter ogg(2, 312, 48000);
        for (const QByteArray& p : packets)
            ogg.addPacket(p, 480);

        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QFile opusFile(dir.filePath("tone.opus"));
        ASSERT_TRUE(opusFile.open(QIODevice::WriteOnly));
        opusFile.write(ogg.finish());
        opusFile.close();

        QString output;
        ASSERT_TRUE(runTool(OPUSDEC_PATH, {"--quiet", "--float", "--rate", "48000", opusFile.fileName(),
                                           dir.filePath("tone.raw")}, output)) << output.toStdString();
        QFile raw(dir.filePath("tone.raw"));
        ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
        const QByteArray pcm = raw.readAll();
        // One output frame is two little-endian floats, 8 bytes.
        const int frames = pcm.size() / 8;
        // Pre-skip taken off: the stream is as long as what went in.
        EXPECT_EQ(frames, 48000 - 312);
        std::vector<double> left(static_cast<std::size_t>(frames)), right(static_cast<std::size_t>(frames));
        for (int i = 0; i < frames; ++i) {
            left[std::size_t(i)] = qFromLittleEndian<float>(pcm.constData() + 8 * i);
            right[std::size_t(i)] = qFromLittleEndian<float>(pcm.constData() + 8 * i + 4);
        }
        // The window starts at sample 9600 and spans 24000 samples, half a second: 500 whole
        // periods at 1000 Hz and 200 at 400 Hz. The level must be within 1 dB and the residual
        // below -20 dB.
        const ToneFit l(left, fL, 48000, 9600, 24000);
        const ToneFit r(right, fR, 48000, 9600, 24000);
        EXPECT_NEAR(l.levelErrorDb(aL), 0.0, 1.0);
        EXPECT_NEAR(r.levelErrorDb(aR), 0.0, 1.0);
        EXPECT_LT(l.residualDb(), -20.0);
        EXPECT_LT(r.residualDb(), -20.0);
    }
}

TEST(OpusTools, OpusencTenMillisecondPacketsDecodeThroughTheCore)
{
    if (!QFileInfo::exists(OPUSENC_PATH))
        GTEST_SKIP() << "opusenc is not installed";
    const double fL = 700, aL = 0.4, fR = 1200, aR = 0.2;
    const auto tone = S::stereoTone(48000, 48000, fL, aL, fR, aR);
    // Four bytes per stereo frame: two 16-bit little-endian samples scaled by 32767 and rounded,
    // left then right.
    QByteArray pcm(int(tone.size()) * 4, '\0');
    for (std::size_t i = 0; i < tone.size(); ++i) {
        qToLittleEndian<qint16>(qint16(std::lround(tone[i].re * 32767)), pcm.data() + 4 * i);
        qToLittleEndian<qint16>(qint16(std::lround(tone[i].im * 32767)), pcm.data() + 4 * i + 2);
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile rawFile(dir.filePath("tone.raw"));
    ASSERT_TRUE(rawFile.open(QIODevice::WriteOnly));
    rawFile.write(pcm);
    rawFile.close();

    QString output;
    ASSERT_TRUE(runTool(OPUSENC_PATH, {"--quiet", "--raw", "--raw-rate", "48000", "--raw-chan", "2",
                                       "--raw-bits", "16", "--framesize", "10", "--bitrate", "96",
                                       rawFile.fileName(), dir.filePath("tone.opus")}, output)) << output.toStdString();
    QFile opusFile(dir.filePath("tone.opus"));
    ASSERT_TRUE(opusFile.open(QIODevice::ReadOnly));
    const OggReader ogg(opusFile.readAll());
    ASSERT_TRUE(ogg.isValid());
    QList<QByteArray> packets = ogg.packets();
    ASSERT_GT(packets.size(), 100);
    ASSERT_TRUE(packets[0].startsWith("OpusHead"));
    ASSERT_TRUE(packets[1].startsWith("OpusTags"));
    // The pre-skip is a little-endian 16-bit field at byte 10 of the OpusHead packet.
    const int preSkip = qFromLittleEndian<quint16>(packets[0].constData() + 10);
    // Only audio packets are left for the core.
    packets.erase(packets.begin(), packets.begin() + 2);

    for (bool int16 : {false, true}) {
        SCOPED_TRACE(int16 ? "decode16s" : "decode32f");
        OpusCore core;
        std::vector<double> left, right;
        // Each 10-ms packet must decode to 480 samples at 48 kHz.
        S::decode(core, packets, 480, int16, left, right);
        // At least a second of output must remain before the pre-skip is cut off the start of both
        // channels.
        ASSERT_GE(left.size(), std::size_t(48000));
        left.erase(left.begin(), left.begin() + preSkip);
        right.erase(right.begin(), right.begin() + preSkip);
        // Window of 24000 samples from 9600: 350 periods at 700 Hz and 600 at 1200 Hz.
        const ToneFit l(left, fL, 48000, 9600, 24000);
        const ToneFit r(right, fR, 48000, 9600, 24000);
        EXPECT_NEAR(l.levelErrorDb(aL), 0.0, 1.0);
        EXPECT_NEAR(r.levelErrorDb(aR), 0.0, 1.0);
        EXPECT_LT(l.residualDb(), -20.0);
        EXPECT_LT(r.residualDb(), -20.0);
    }
}
