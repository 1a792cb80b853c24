#ifndef TAPDEVICE_H
#define TAPDEVICE_H

#include <string>

// A TAP device of the line's own, made in a given network namespace. The device is
// not persistent: it exists while this object holds its file, and the file stays
// bound to the namespace it was made in whatever namespace the process is in later.
class TapDevice
{
public:
    // netnsPath: a namespace file such as /proc/PID/ns/net, or empty for the
    // process's own. The process must be single-threaded: it enters that namespace
    // for the moment of creation. Throws std::runtime_error.
    TapDevice(const std::string& name, const std::string& netnsPath);
    ~TapDevice();
    TapDevice(const TapDevice&) = delete;
    TapDevice& operator=(const TapDevice&) = delete;

    int fd() const { return m_fd; }
    const std::string& name() const { return m_name; }

private:
    static int createAndReturn(const std::string& name, int home);
    static int create(const std::string& name);

    std::string m_name;
    int m_fd = -1;
};

#endif
