#ifndef OPTIONS_H
#define OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The delay line's command line. Parsing is strict: a value that is not wholly a
// number in range, an unknown or repeated option or a device name the kernel would
// rewrite is an error, so that a typo never runs a link other than the one asked for.
class Options
{
public:
    // Throws std::invalid_argument with a message for the user.
    static Options parse(const std::vector<std::string>& args);
    static const char* usage();

    std::string nameA;
    std::string netnsA;
    std::string nameB;
    std::string netnsB;
    double delayMs = 0.0;
    double jitterMs = 0.0;
    // 0: no serialisation, frames pass at once.
    std::uint64_t rateBit = 0;
    double queueMs = 1000.0;
    // Chance from 0 to 100 that a frame is lost, each frame on its own.
    double lossPercent = 0.0;
    std::optional<std::uint64_t> seed;
    std::string reportPath;

private:
    void set(const std::string& option, const std::string& value);
    void check() const;
    static double milliseconds(const std::string& option, const std::string& value);
    static double percent(const std::string& option, const std::string& value);
    static std::uint64_t unsignedValue(const std::string& option, const std::string& value, std::uint64_t max);
    static std::string deviceName(const std::string& option, const std::string& value);
};

#endif
