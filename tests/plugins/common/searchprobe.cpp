// searchprobe [--hold PORT COUNT] MODEL...: runs one search per model at the same time,
// as the host does, and prints one JSON object per model on its own line:
// {"model", "ms" (search start to result delivered here), "records": [...]}.
// --hold binds PORT first the way an open command link does, waits after the
// searches (at most 15 s: a busy machine may start the sender late) until that
// socket has received COUNT datagrams and prints {"held": n}, the number of
// "reply" datagrams it received.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTextStream>
#include <QUdpSocket>
#include <cstdio>
#include <iostream>
#include <string>

#include <memory>
#include <vector>

#include "searcher.h"

namespace {

const DiscoveryProfile profiles[] = {
    {0x03, "KRV03", "Pimbrel", true},
    {0x32, "KRV06", "Tessmor", false},
    {0x01, "KRV05", "Halvar", false},
    {0x12, "KRV01", "FerrowDDC", false},
};

void print(const QJsonObject& o)
{
    QTextStream(stdout) << QJsonDocument(o).toJson(QJsonDocument::Compact) << '\n';
    std::fflush(stdout); // the test reads each line as it comes
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    std::unique_ptr<QUdpSocket> held;
    int heldCount = 0;
    int heldWanted = 0;
    if (args.size() >= 3 && args[0] == "--hold") {
        heldWanted = args[2].toInt();
        held = std::make_unique<QUdpSocket>();
        if (!held->bind(QHostAddress(QHostAddress::AnyIPv4), args[1].toUShort()))
            return 2;
        QObject::connect(held.get(), &QUdpSocket::readyRead, [&] {
            // Our own broadcast request loops back to this socket too; only the
            // device's traffic counts.
            while (held->hasPendingDatagrams()) {
                if (held->receiveDatagram().data() == "reply")
                    ++heldCount;
            }
        });
        args = args.mid(3);
        // The test starts the device's traffic once the port is held, and lets the
        // searches begin with a line on standard input.
        print({{"bound", true}});
        std::string go;
        std::getline(std::cin, go);
    }

    std::vector<std::unique_ptr<Searcher>> searchers;
    int running = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    for (const QString& model : args) {
        for (const DiscoveryProfile& p : profiles) {
            if (p.model != model)
                continue;
            searchers.push_back(std::make_unique<Searcher>(p));
            Searcher* s = searchers.back().get();
            ++running;
            QObject::connect(s, &QThread::finished, &app, [&, s] {
                QJsonArray records;
                for (const Receiver& r : s->deviceList()) {
                    records.append(QJsonObject {{"serial", r.serial}, {"address", r.address.toString()},
                                                {"port", r.port}, {"available", r.available}});
                }
                print({{"model", s->profile().model}, {"ms", double(elapsed.elapsed())}, {"records", records}});
                if (--running == 0)
                    app.quit();
            });
            s->search();
        }
    }
    if (running == 0)
        return 2;
    app.exec();
    if (held) {
        QElapsedTimer waited;
        waited.start();
        while (heldCount < heldWanted && waited.elapsed() < 15000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
        print({{"held", heldCount}});
    }
    return 0;
}
