/*
 * Parses name=value arguments once into a map, and records for each name whether it was asked for.
 * Every getter goes through take, which returns the text and marks the name used. After the probe
 * is built, unused reports what no getter took, so a misspelt name turns into an error.
 */
#include "probeparams.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

ProbeParams::ProbeParams(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        const size_t eq = arg.find('=');
        // Rejects an argument with no '=' and one that starts with '=', such as "=5"; "x=" is
        // accepted and stores an empty value.
        if (eq == std::string::npos || eq == 0)
            throw std::invalid_argument("expected name=value, got \"" + arg + "\"");
        const std::string name = arg.substr(0, eq);
        if (m_values.count(name))
            throw std::invalid_argument("parameter given twice: " + name);
        m_values[name] = arg.substr(eq + 1);
        m_used[name] = false;
    }
}

const std::string* ProbeParams::take(const std::string& name)
{
    auto it = m_values.find(name);
    if (it == m_values.end())
        return nullptr;
    m_used[name] = true;
    return &it->second;
}

double ProbeParams::real(const std::string& name, double fallback)
{
    const std::string* given = take(name);
    if (!given)
        return fallback;
    const char* s = given->c_str();
    char* end = nullptr;
    // errno is cleared first because strtod only sets it on failure, and a value left over from
    // earlier would look like ERANGE.
    errno = 0;
    const double v = std::strtod(s, &end);
    // Rejects empty text, trailing characters ("12abc"), overflow ("1e999") and the "inf" and
    // "nan" that strtod would otherwise accept.
    if (end == s || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw std::invalid_argument(name + ": not a finite number: \"" + *given + "\"");
    return v;
}

long long ProbeParams::integer(const std::string& name, long long fallback, long long min, long long max)
{
    const std::string* given = take(name);
    if (!given)
        return fallback;
    const char* s = given->c_str();
    char* end = nullptr;
    errno = 0;
    // Base 10, so "0x10" stops at the 'x' and is rejected by the trailing-character check.
    const long long v = std::strtoll(s, &end, 10);
    if (end == s || *end != '\0' || errno == ERANGE)
        throw std::invalid_argument(name + ": not an integer: \"" + *given + "\"");
    if (v < min || v > max)
        throw std::invalid_argument(name + ": out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]");
    return v;
}

std::string ProbeParams::text(const std::string& name, const std::string& fallback)
{
    const std::string* given = take(name);
    return given ? *given : fallback;
}

double ProbeParams::rate(double fallback)
{
    // Goes through real, so rate has the same parse errors as any other number, and then it must
    // also be above 0.
    const double value = real("rate", fallback);
    if (!(value > 0))
        throw std::invalid_argument("rate: must be above 0");
    return value;
}

std::vector<std::string> ProbeParams::unused() const
{
    std::vector<std::string> names;
    for (const auto& [name, used] : m_used)
        if (!used)
            names.push_back(name);
    return names;
}
