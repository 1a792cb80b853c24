#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace {

// An hour either way is far past any link a test models, and keeps every time in
// nanoseconds well inside 64 bits.
constexpr double maxMilliseconds = 3600.0 * 1000.0;
constexpr double maxPercent = 100.0;
// 100 Gbit/s; below 1 kbit/s a single large frame would take minutes.
constexpr std::uint64_t maxRate = 100000000000ull;
constexpr std::uint64_t minRate = 1000;
constexpr std::size_t maxDeviceName = 15;

[[noreturn]] void fail(const std::string& message)
{
    throw std::invalid_argument(message);
}

// Wholly a decimal number from 0 to max. strtod alone would also take leading
// blanks, a sign, hexadecimal and words such as "nan".
std::optional<double> decimal(const std::string& value, double max)
{
    if (value.empty() || !(std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '.') ||
        value.find_first_of("xX") != std::string::npos)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(number) || number > max)
        return std::nullopt;
    return number;
}

} // namespace

Options Options::parse(const std::vector<std::string>& args)
{
    Options options;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& option = args[i];
        if (i + 1 >= args.size())
            fail(option + " needs a value");
        if (!seen.insert(option).second)
            fail(option + " given twice");
        options.set(option, args[i + 1]);
    }
    options.check();
    return options;
}

const char* Options::usage()
{
    return "usage: valkor_delayline --a NAME [--a-netns PATH] --b NAME [--b-netns PATH]\n"
           "         [--delay-ms MS] [--jitter-ms MS] [--rate-bit BITS_PER_S] [--queue-ms MS]\n"
           "         [--loss-percent P] [--seed N] [--report PATH]\n";
}

void Options::set(const std::string& option, const std::string& value)
{
    if (option == "--a")
        nameA = deviceName(option, value);
    else if (option == "--a-netns")
        netnsA = value;
    else if (option == "--b")
        nameB = deviceName(option, value);
    else if (option == "--b-netns")
        netnsB = value;
    else if (option == "--delay-ms")
        delayMs = milliseconds(option, value);
    else if (option == "--jitter-ms")
        jitterMs = milliseconds(option, value);
    else if (option == "--rate-bit")
        rateBit = unsignedValue(option, value, maxRate);
    else if (option == "--queue-ms")
        queueMs = milliseconds(option, value);
    else if (option == "--loss-percent")
        lossPercent = percent(option, value);
    else if (option == "--seed")
        seed = unsignedValue(option, value, UINT64_MAX);
    else if (option == "--report")
        reportPath = value;
    else
        fail("unknown option " + option);
}

void Options::check() const
{
    if (nameA.empty() || nameB.empty())
        fail("both --a and --b are needed");
    if (nameA == nameB && netnsA == netnsB)
        fail("--a and --b name the same device");
    // A negative one-way delay cannot be delivered; rather than silently clip the
    // jitter's lower half, refuse the link.
    if (jitterMs > delayMs)
        fail("--jitter-ms may not exceed --delay-ms");
    if (rateBit != 0 && rateBit < minRate)
        fail("--rate-bit must be 0 (unlimited) or at least 1000");
}

double Options::milliseconds(const std::string& option, const std::string& value)
{
    const std::optional<double> ms = decimal(value, maxMilliseconds);
    if (!ms)
        fail(option + " wants milliseconds from 0 to 3600000, not '" + value + "'");
    return *ms;
}

double Options::percent(const std::string& option, const std::string& value)
{
    const std::optional<double> p = decimal(value, maxPercent);
    if (!p)
        fail(option + " wants a percentage from 0 to 100, not '" + value + "'");
    return *p;
}

std::uint64_t Options::unsignedValue(const std::string& option, const std::string& value, std::uint64_t max)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    // strtoull would take leading blanks and negate a '-' after them.
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' || errno != 0 ||
        n > max)
        fail(option + " wants a whole number up to " + std::to_string(max) + ", not '" + value + "'");
    return n;
}

std::string Options::deviceName(const std::string& option, const std::string& value)
{
    if (value.empty() || value.size() > maxDeviceName)
        fail(option + " wants a device name of 1 to 15 characters");
    // '%' asks the kernel to pick a number, which would leave the caller configuring
    // a name that does not exist; '/', ':' and blanks are not valid in device names.
    for (const char c : value) {
        if (c == '%' || c == '/' || c == ':' || c <= ' ' || c > '~')
            fail(option + " has a character not allowed in a device name: '" + value + "'");
    }
    if (value == "." || value == "..")
        fail(option + " is not a device name: '" + value + "'");
    return value;
}
