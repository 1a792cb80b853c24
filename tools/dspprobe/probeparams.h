#ifndef PROBEPARAMS_H
#define PROBEPARAMS_H

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// The name=value arguments of one probe run. Getters take a default; every name the
// probe did not ask for is an error, so a typo never passes silently.
class ProbeParams
{
public:
    // Throws std::invalid_argument for an argument without '=' or a repeated name.
    explicit ProbeParams(const std::vector<std::string>& args);

    double real(const std::string& name, double fallback);
    long long integer(const std::string& name, long long fallback, long long min, long long max);
    std::string text(const std::string& name, const std::string& fallback);
    // The "rate" parameter: a sample rate in Hz, above 0.
    double rate(double fallback);

    // Names given but never asked for.
    std::vector<std::string> unused() const;

private:
    // The value given for name, marked as asked for; null when not given.
    const std::string* take(const std::string& name);

    std::map<std::string, std::string> m_values;
    std::map<std::string, bool> m_used;
};

#endif // PROBEPARAMS_H
