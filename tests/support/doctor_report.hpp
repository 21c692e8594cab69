#pragma once

#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace qgtest {

struct DoctorReport {
    int result = -2;
    std::string text;
    std::vector<std::string> lines;
};

// Runs write_doctor_report into memory; mounts of nullptr reads the real
// mount table.
DoctorReport doctor_report(const qg::Settings& settings, const char* mounts = nullptr);

// Walks a report line by line: fixed lines compared exactly, machine
// dependent ones by their format.
class LineCursor {
public:
    explicit LineCursor(const std::vector<std::string>& lines) : lines_(lines) {}

    void exact(const std::string& line);
    void matches(const std::string& pattern);
    // Consumes every following line that matches; returns them.
    std::vector<std::string> all_matching(const std::string& pattern);
    bool next_is(const std::string& prefix) const;
    void at_end() const;
    const std::string& peek() const;

private:
    const std::vector<std::string>& lines_;
    std::size_t at_ = 0;
};

}  // namespace qgtest
