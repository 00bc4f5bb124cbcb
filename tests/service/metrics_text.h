#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Prometheus' text format read back strictly enough to catch what a scraper would refuse:
// every sample belongs to a family whose HELP and TYPE came before it, each family is
// declared once, and every line ends with a newline.
struct MetricsText {
    std::map<std::string, double> samples;     // "name{labels}" exactly as written -> value
    std::map<std::string, std::string> types;  // family -> its TYPE
    std::vector<std::string> faults;           // empty when the text is well formed

    bool has(const std::string& sample) const { return samples.count(sample) != 0; }
    double operator[](const std::string& sample) const
    {
        const auto s = samples.find(sample);
        return s == samples.end() ? -1 : s->second;
    }

    static MetricsText parse(const std::string& text)
    {
        MetricsText m;
        if (!text.empty() && text.back() != '\n')
            m.faults.push_back("the last line has no newline");
        std::set<std::string> helped;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            m.take(line, helped);
        return m;
    }

private:
    void take(const std::string& line, std::set<std::string>& helped)
    {
        std::istringstream words(line);
        std::string first, second, third;
        words >> first >> second >> third;
        if (first == "#" && second == "HELP") {
            if (!helped.insert(third).second)
                faults.push_back("HELP twice for " + third);
            return;
        }
        if (first == "#" && second == "TYPE") {
            std::string type;
            words >> type;
            if (!helped.count(third) || types.count(third))
                faults.push_back("TYPE without HELP before it, or twice: " + line);
            types[third] = type;
            return;
        }
        // The value follows the last space: label values may hold spaces themselves.
        const std::size_t space = line.rfind(' ');
        if (space == std::string::npos) {
            faults.push_back("not a sample: " + line);
            return;
        }
        const std::string key = line.substr(0, space);
        const std::string name = key.substr(0, key.find('{'));
        if (!types.count(familyOf(name)))
            faults.push_back("a sample of no declared family: " + line);
        const std::string value = line.substr(space + 1);
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0')
            faults.push_back("not a number: " + line);
        if (!samples.emplace(key, number).second)
            faults.push_back("a sample twice: " + line);
    }

    std::string familyOf(const std::string& name) const
    {
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
                const std::string base = name.substr(0, name.size() - s.size());
                const auto type = types.find(base);
                if (type != types.end() && type->second == "histogram")
                    return base;
            }
        }
        return name;
    }
};
