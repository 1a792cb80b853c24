#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QString>

#include "cmdparser.h"
#include "cwkeyremote.h"

// A typical tuning frame of ten commands, each connected to a receiver as a client
// connection does; items_per_second counts frames.
static void BM_ParseTenCommandFrame(benchmark::State& state)
{
    CmdParser parser;
    double sum = 0;
    int count = 0;
    QObject::connect(&parser, &CmdParser::fpsChanged, [&](int v) { count += v; });
    QObject::connect(&parser, &CmdParser::spectrSizeChanged, [&](int v) { count += v; });
    QObject::connect(&parser, &CmdParser::volumeChanged, [&](double v) { sum += v; });
    QObject::connect(&parser, &CmdParser::modulationChanged, [&](DspChannelAbstract::Modulation v) { count += v; });
    QObject::connect(&parser, &CmdParser::filterChanged, [&](double lo, double hi) { sum += hi - lo; });
    QObject::connect(&parser, &CmdParser::agcModeChanged, [&](DspChannelAbstract::AgcMode v) { count += v; });
    QObject::connect(&parser, &CmdParser::agcGainChanged, [&](double v) { sum += v; });
    QObject::connect(&parser, &CmdParser::oscChanged, [&](double v) { sum += v; });
    QObject::connect(&parser, &CmdParser::nbChanged, [&](bool v) { count += v; });
    QObject::connect(&parser, &CmdParser::codecChanged, [&](const QString& v) { count += v.size(); });
    const QString frame = QStringLiteral(
        "fps:25;spectr:4096;volume:-6;mod:3;filter:-3000,3000;agc_mode:2;agc_gain:80;osc:7100000;nb:1;use_codec:Opus;");
    for (auto _ : state) {
        parser.parseMessage(frame);
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTenCommandFrame);

// The worst a client can do per command: an unknown keyword, logged (to a handler that
// drops it) until the frame's log budget is spent.
static void BM_ParseBadFrame(benchmark::State& state)
{
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    CmdParser parser;
    QString frame;
    for (int i = 0; i < 10; ++i)
        frame += QStringLiteral("bogus%1:1,2,3;fps:x;").arg(i);
    for (auto _ : state)
        parser.parseMessage(frame);
    state.SetItemsProcessed(state.iterations());
    qInstallMessageHandler(previous);
}
BENCHMARK(BM_ParseBadFrame);

// One keying message taken while a change is waiting (queued).
static void BM_CwKeyerMessage(benchmark::State& state)
{
    // The keyer's timer needs an event dispatcher.
    static int argc = 1;
    static char name[] = "bench_cmdparser";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    Q_UNUSED(app)
    CwKeyRemote keyer;
    const QString first = QStringLiteral("rm_cw=5000_2_1_1");
    const QString next = QStringLiteral("rm_cw=15_2_0_0");
    keyer.onMessage(first);
    for (auto _ : state) {
        keyer.onMessage(next);
        if (keyer.queued() >= CwKeyRemote::MaxQueued) {
            state.PauseTiming();
            keyer.onMessage(first);
            state.ResumeTiming();
        }
    }
    keyer.release();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CwKeyerMessage);
