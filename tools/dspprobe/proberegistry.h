#ifndef PROBEREGISTRY_H
#define PROBEREGISTRY_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "probe.h"
#include "probeparams.h"

struct ProbeParamHelp {
    std::string name;
    std::string fallback;
    std::string meaning;
};

// One block the tool knows: its name on the command line, a line of help, its
// parameters and how to make it from them.
struct ProbeEntry {
    std::string name;
    std::string summary;
    std::vector<ProbeParamHelp> params;
    std::function<std::unique_ptr<Probe>(ProbeParams&)> make;
};

// Every block of the tool. Each group of blocks contributes its own list; a new group
// adds one function here and one line in proberegistry.cpp.
const std::vector<ProbeEntry>& probeRegistry();
std::vector<ProbeEntry> foundationProbes();
std::vector<ProbeEntry> processingProbes();
std::vector<ProbeEntry> channelProbes();

#endif // PROBEREGISTRY_H
