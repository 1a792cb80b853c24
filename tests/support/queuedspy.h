#ifndef QUEUEDSPY_H
#define QUEUEDSPY_H

#include <QList>
#include <QObject>
#include <QTest>
#include <QVariant>

// Records a signal like QSignalSpy, but through a queued connection: the emissions
// of another thread (a stream, button or search thread) reach the record in the
// thread that made the spy, while it runs its event loop (`wait`, QTest::qWait), so
// the test reads the record without racing the emitting thread.
class QueuedSpy : public QObject
{
public:
    using Arguments = QList<QVariant>;

    // For a signal whose arguments are all to be kept (their types must be known to
    // the meta-type system, as for any queued connection).
    template <typename Sender, typename Signal, typename... Args>
    QueuedSpy(const Sender* sender, void (Signal::*signal)(Args...))
    {
        connect(sender, signal, this, [this](Args... args) { m_emissions.append(Arguments{QVariant::fromValue(args)...}); },
                Qt::QueuedConnection);
    }

    // For a signal that only counts, such as QThread::finished with its private tag.
    struct CountOnly {};
    template <typename Sender, typename Signal>
    QueuedSpy(const Sender* sender, Signal signal, CountOnly)
    {
        connect(sender, signal, this, [this] { m_emissions.append(Arguments{}); }, Qt::QueuedConnection);
    }

    int count() const { return m_emissions.size(); }
    int size() const { return m_emissions.size(); }
    bool isEmpty() const { return m_emissions.isEmpty(); }
    const Arguments& at(int i) const { return m_emissions.at(i); }
    const Arguments& last() const { return m_emissions.last(); }

    // True when one more emission arrives within the time-out.
    bool wait(int timeoutMs = 5000)
    {
        const int before = m_emissions.size();
        return QTest::qWaitFor([&] { return m_emissions.size() > before; }, timeoutMs);
    }

private:
    QList<Arguments> m_emissions;
};

#endif // QUEUEDSPY_H
