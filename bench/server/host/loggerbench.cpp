// Cost of one log record: formatting alone, and the whole handler path with the
// program's logger installed ("--logging": escaping, lock, open, append, close).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include "logger.h"

namespace {

// A plain warning text, for measuring formatting without special characters.
const QString Typical = QStringLiteral(
    "virtual void DeviceManager::addDevice(SdrDeviceAbstract*) 33 pDevice is already exist in list");
// Carries CR, LF, ESC, BEL and 200 filler characters, so formatting has control characters to
// escape.
const QString Hostile = QStringLiteral("start:\r\nWarning: forged ;  ;  ; 0\r\n\x1b[31m%1\x07").arg(QString(200, 'x'));

void recordTypical(benchmark::State& state)
{
    // A default-constructed context has no file, line or function, so only the type and message
    // feed the record.
    const QMessageLogContext context;
    for (auto _ : state)
        benchmark::DoNotOptimize(Logger::record(QtWarningMsg, context, Typical));
}
BENCHMARK(recordTypical);

void recordWithControlCharacters(benchmark::State& state)
{
    const QMessageLogContext context;
    for (auto _ : state)
        benchmark::DoNotOptimize(Logger::record(QtWarningMsg, context, Hostile));
}
BENCHMARK(recordWithControlCharacters);

// Goes through qWarning, so the installed message handler runs for every record. 1 versus 4
// threads with real time shows how much the handler's lock costs under contention.
void handlerToFile(benchmark::State& state)
{
    for (auto _ : state)
        qWarning("%s", qPrintable(Typical));
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(handlerToFile)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // XDG_CONFIG_HOME is pointed at a temporary directory, removed when config is destroyed at the
    // end of main, before the application object exists.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Qt gets its own argument list containing "--logging" whatever the command line says, while
    // the real argc and argv go to the benchmark library.
    int qtArgc = 2;
    char program[] = "loggerbench";
    char logging[] = "--logging";
    char* qtArgv[] = {program, logging, nullptr};
    QCoreApplication app(qtArgc, qtArgv);
    // The logger is created before any benchmark runs, so handlerToFile measures records rather
    // than setup.
    Logger::instance();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Restores Qt's default handler before app and config are destroyed.
    qInstallMessageHandler(nullptr);
    return 0;
}
