#include "tapdevice.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

std::runtime_error systemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

int openNamespace(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw systemError("cannot open network namespace " + path);
    return fd;
}

void enterNamespace(int fd, const std::string& what)
{
    if (::setns(fd, CLONE_NEWNET) != 0)
        throw systemError("cannot enter network namespace " + what);
}

void closeNamespaces(int home, int target)
{
    ::close(home);
    if (target >= 0)
        ::close(target);
}

} // namespace

TapDevice::TapDevice(const std::string& name, const std::string& netnsPath) : m_name(name)
{
    if (netnsPath.empty()) {
        m_fd = create(name);
        return;
    }
    const int home = openNamespace("/proc/self/ns/net");
    int target = -1;
    try {
        target = openNamespace(netnsPath);
        enterNamespace(target, netnsPath);
        m_fd = createAndReturn(name, home);
    } catch (...) {
        closeNamespaces(home, target);
        throw;
    }
    closeNamespaces(home, target);
}

TapDevice::~TapDevice()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Whatever happens, the process ends up back in its own namespace, or without a
// device: later namespace operations assume where it is.
int TapDevice::createAndReturn(const std::string& name, int home)
{
    int fd = -1;
    try {
        fd = create(name);
    } catch (...) {
        enterNamespace(home, "of this process");
        throw;
    }
    try {
        enterNamespace(home, "of this process");
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

int TapDevice::create(const std::string& name)
{
    if (name.empty() || name.size() >= IFNAMSIZ)
        throw std::runtime_error("device name of wrong length: '" + name + "'");
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw systemError("cannot open /dev/net/tun");
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    // IFF_TUN_EXCL: only a device made here and now, never an existing one taken
    // over. The line then can only ever carry frames between its own two devices,
    // which reach nothing but what the caller deliberately wires to them.
    request.ifr_flags = static_cast<short>(static_cast<unsigned short>(IFF_TAP | IFF_NO_PI | IFF_TUN_EXCL));
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        throw systemError("cannot create TAP device " + name + (error == EBUSY ? " (the name is taken)" : ""));
    }
    if (std::strncmp(request.ifr_name, name.c_str(), IFNAMSIZ) != 0) {
        ::close(fd);
        throw std::runtime_error("the kernel named the TAP device differently from " + name);
    }
    return fd;
}
