#include "cpuusage.h"

#include <unistd.h>

#include "cpuusage_unix_p.h"

namespace {
// Built when the plug-in is loaded, so the first reading measures from then.
CpuUsage_unix_p cpuMeter(getpid());
}

int CpuUsage::usage()
{
    return cpuMeter.usage();
}
