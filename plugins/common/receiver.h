#ifndef RECEIVER_H
#define RECEIVER_H

#include <QHostAddress>
#include <QString>

// One device found by a network search, as its discovery answer described it.
// A plain value: copied in and out of lists.
struct Receiver {
    bool available = false; // the device reported itself free (busy word 0)
    QString model;          // the model of the plug-in that understood the answer
    QString serial;         // 14-character serial text
    QHostAddress address;   // the device's IPv4 address
    quint16 port = 0;       // the device's control port
};

#endif // RECEIVER_H
