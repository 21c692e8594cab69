#pragma once

#include <string>
#include <vector>

namespace qgtest {

// One run of the library scanner stand-in, milliseconds of the wall clock.
struct ScannerRun {
    long long start = 0;
    long long end = 0;  // 0 while it runs
};

// The runs the stand-in recorded in the file that QG_SCANNER_RUNS named,
// in order.
std::vector<ScannerRun> scanner_runs(const std::string& file);

}  // namespace qgtest
