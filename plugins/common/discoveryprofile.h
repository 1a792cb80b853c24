#ifndef DISCOVERYPROFILE_H
#define DISCOVERYPROFILE_H

#include <QString>

// What one network plug-in puts into its search: the id byte its devices answer
// to, how their serial texts begin, the model name its records carry, and whether
// repeated answers of one device are kept (the first protocol revision) or merged
// by serial.
struct DiscoveryProfile {
    quint8 deviceId = 0;
    QString serialPrefix;
    QString model;
    bool keepDuplicates = false;
};

#endif // DISCOVERYPROFILE_H
