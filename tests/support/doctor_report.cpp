/*
 * Captures the doctor report in memory and lets a test walk through it. doctor_report keeps the
 * whole text and also splits it into lines; a LineCursor then moves over these lines, which it
 * only refers to, so they must outlive it.
 */
#include "support/doctor_report.hpp"

#include "diagnostics/doctor.hpp"

#include <cstdlib>
#include <sstream>

namespace qgtest {

DoctorReport doctor_report(const qg::Settings& settings, const char* mounts)
{
    DoctorReport report;
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&data, &size);
    // The result keeps its initial -2 here, which tells that the report was not run.
    if (out == nullptr)
        return report;
    report.result = mounts == nullptr ? qg::write_doctor_report(settings, out)
                                      : qg::write_doctor_report(settings, out, mounts);
    // The buffer and its size are final only once the stream is closed; the buffer then belongs to
    // the caller, who frees it after copying.
    std::fclose(out);
    report.text.assign(data, size);
    std::free(data);
    std::istringstream in(report.text);
    for (std::string line; std::getline(in, line);)
        report.lines.push_back(line);
    return report;
}

const std::string& LineCursor::peek() const
{
    // Past the end this text takes the place of a line, so a report that is too short shows up in
    // the failure message.
    static const std::string end = "<end of report>";
    return at_ < lines_.size() ? lines_[at_] : end;
}

// The position advances even on a mismatch, so one wrong line does not make the following checks
// fail too.
void LineCursor::exact(const std::string& line)
{
    EXPECT_EQ(peek(), line) << "line " << at_ + 1;
    ++at_;
}

void LineCursor::matches(const std::string& pattern)
{
    // regex_match needs the pattern to cover the whole line, not just a part of it.
    EXPECT_TRUE(std::regex_match(peek(), std::regex(pattern))) << "line " << at_ + 1 << ": \"" << peek()
                                                                << "\" does not match " << pattern;
    ++at_;
}

std::vector<std::string> LineCursor::all_matching(const std::string& pattern)
{
    std::vector<std::string> found;
    std::regex re(pattern);
    // The bound is tested here rather than through peek(), whose end text a broad pattern such as
    // ".*" would match for ever.
    while (at_ < lines_.size() && std::regex_match(lines_[at_], re))
        found.push_back(lines_[at_++]);
    return found;
}

bool LineCursor::next_is(const std::string& prefix) const { return peek().rfind(prefix, 0) == 0; }

// Checks that ran past the end leave at_ above the line count, which fails here as well.
void LineCursor::at_end() const { EXPECT_EQ(at_, lines_.size()) << "unexpected line: " << peek(); }

}  // namespace qgtest
