// valkor_delayline: an emulated long link between two TAP devices for the tests,
// where the kernel has no netem. See DelayLine and Options.
#include "delayline.h"
#include "options.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

int endSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked before any thread exists, so that every thread inherits the mask and
    // only the signalfd ever sees these.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

bool writeReport(const std::vector<std::string>& lines, const std::string& path)
{
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (path.empty())
        return true;
    std::ofstream file(path, std::ios::trunc);
    for (const std::string& line : lines)
        file << line << '\n';
    file.close();
    if (!file) {
        std::fprintf(stderr, "valkor_delayline: cannot write the report to %s\n", path.c_str());
        return false;
    }
    return true;
}

int run(const Options& options)
{
    // A line left behind by a test that died would hold its devices for ever.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int signalFd = endSignals();
    if (signalFd < 0) {
        std::perror("valkor_delayline: signalfd");
        return 1;
    }
    DelayLine line(options);
    std::printf("ready\n");
    std::fflush(stdout);
    line.start();
    line.waitForEnd(signalFd);
    line.stop();
    bool ok = writeReport(line.report(), options.reportPath);
    for (const std::string& failure : line.failures()) {
        std::fprintf(stderr, "valkor_delayline: %s\n", failure.c_str());
        ok = false;
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        options = Options::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "valkor_delayline: %s\n%s", error.what(), Options::usage());
        return 2;
    }
    try {
        return run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "valkor_delayline: %s\n", error.what());
        return 1;
    }
}
