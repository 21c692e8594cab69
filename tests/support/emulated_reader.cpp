/*
 * Builds a temporary folder that looks like a reader's storage and firmware, and wraps commands so
 * that they run inside it. The constructor fills the firmware folder from the build and the
 * machine, then puts an install root into the storage. storage() and firmware() give the outside
 * paths of these files, while command() takes paths as the reader sees them.
 */
#include "support/emulated_reader.hpp"

#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qgtest {

namespace {

constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

void copy_program(const std::string& from, const std::string& to)
{
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

}  // namespace

EmulatedReader::EmulatedReader()
{
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/qg-reader-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::create_directories(storage());
    copy_program(std::string(QG_READER_DIR) + "/ebrmain/lib/libinkview.so", firmware("lib/libinkview.so"));
    copy_program(std::string(QG_READER_DIR) + "/ebrmain/bin/scanner.app", firmware("bin/scanner.app"));
    write_file(firmware("share/ssl/certs/ca-certificates.crt"), read_file(kCaBundle), 0644);
    root_ = new InstallRoot(InstallRoot::At{storage("system/share/quillgate")});
}

EmulatedReader::~EmulatedReader()
{
    // The install root goes first, while the folder that holds it still exists.
    delete root_;
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string EmulatedReader::storage(const std::string& relative) const
{
    return path_ + "/mnt/ext1" + (relative.empty() ? "" : "/" + relative);
}

std::string EmulatedReader::firmware(const std::string& relative) const
{
    return path_ + "/ebrmain" + (relative.empty() ? "" : "/" + relative);
}

std::vector<std::string> EmulatedReader::command(const std::vector<std::string>& argv) const
{
    // reader-run gets the reader's folder as its first argument and the command after it: {"ls",
    // "/mnt/ext1"} becomes {".../reader-run", path_, "ls", "/mnt/ext1"}.
    std::vector<std::string> full = {std::string(QG_READER_DIR) + "/reader-run", path_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

}  // namespace qgtest
