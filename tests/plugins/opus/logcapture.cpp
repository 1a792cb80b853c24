/*
 * Installs a process-wide Qt message handler for as long as one LogCapture lives, recording each
 * message's type and text under a mutex so that tests can read them back by type. The destructor
 * puts back whichever handler was installed before.
 */
#include "logcapture.h"

LogCapture* LogCapture::s_active = nullptr;

LogCapture::LogCapture()
{
    s_active = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    s_active = nullptr;
}

QStringList LogCapture::messages(QtMsgType type) const
{
    QMutexLocker lock(&m_mutex);
    QStringList out;
    for (const Entry& e : m_entries) {
        if (e.type == type)
            out << e.text;
    }
    return out;
}

int LogCapture::count() const
{
    QMutexLocker lock(&m_mutex);
    return m_entries.size();
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_entries.clear();
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // s_active holds only the most recently constructed capture; a message that arrives while it
    // is null is dropped rather than recorded.
    LogCapture* self = s_active;
    if (!self)
        return;
    QMutexLocker lock(&self->m_mutex);
    self->m_entries.append({type, message});
}
