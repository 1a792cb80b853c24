#ifndef FERROWSEARCHER_H
#define FERROWSEARCHER_H

#include <QList>
#include <QObject>

#include "receiver.h"

class Searcher;

// The plug-in's one network search for FerrowDDC receivers. Made on first use and
// kept for the life of the process.
class FerrowSearcher : public QObject
{
    Q_OBJECT
public:
    static FerrowSearcher* instance();

    // Starts a search of receivers listening on `port`; returns at once.
    void search(quint16 port);
    // The receivers of the last search; waits while a search still runs.
    QList<Receiver> deviceList() const;
    Receiver searchCurrent(QString serial, quint16 port);
    void setCurrentReceiver(Receiver receiver);
    Receiver currentReceiver() const;
    void setUpdate(Receiver receiver);
    Searcher* searcher() const { return m_searcher; }

signals:
    void update();
    void searchChanged();

private:
    explicit FerrowSearcher(QObject* parent = nullptr);

    static FerrowSearcher* INSTANCE;
    Searcher* m_searcher;
    Receiver m_current;
};

#endif // FERROWSEARCHER_H
