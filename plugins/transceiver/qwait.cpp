/*
 * Waits for the given time while the thread keeps processing its events: a precise single-shot
 * timer quits a local event loop.
 */
#include "qwait.h"

#include <QEventLoop>
#include <QTimer>

void qwait(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(duration);
    loop.exec();
}
