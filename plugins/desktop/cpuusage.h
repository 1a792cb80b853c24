#ifndef CPUUSAGE_H
#define CPUUSAGE_H

// The server process's share of the machine's processor time since the previous call,
// in percent (0 to 100).
class CpuUsage
{
public:
    static int usage();
};

#endif // CPUUSAGE_H
