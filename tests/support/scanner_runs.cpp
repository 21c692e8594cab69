/*
 * Pairs logged events into runs: "start 100" and then another event at 250 give {100, 250}; an end
 * before the first start is dropped.
 */
#include "support/scanner_runs.hpp"

#include "support/install_root.hpp"

#include <sstream>

namespace qgtest {

std::vector<ScannerRun> scanner_runs(const std::string& file)
{
    std::vector<ScannerRun> found;
    std::istringstream lines(read_file(file));
    std::string event;
    long long when = 0;
    while (lines >> event >> when) {
        if (event == "start")
            found.push_back({when, 0});
        else if (!found.empty())
            found.back().end = when;
    }
    return found;
}

}  // namespace qgtest
