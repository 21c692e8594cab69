#pragma once

#include "support/install_root.hpp"

#include <string>
#include <vector>

namespace qgtest {

// Where the application finds its install root on a reader.
inline constexpr const char* kReaderInstallRoot = "/mnt/ext1/system/share/quillgate";

// An emulated reader in a temporary folder, removed with everything in it:
// mnt/ext1 is the reader's storage, with an install root at
// system/share/quillgate holding bin/quillgate; ebrmain is the firmware
// folder, with the build's libinkview.so in lib/, our library scanner as
// bin/scanner.app and the machine's CA bundle as
// share/ssl/certs/ca-certificates.crt.
class EmulatedReader {
public:
    EmulatedReader();
    EmulatedReader(const EmulatedReader&) = delete;
    EmulatedReader& operator=(const EmulatedReader&) = delete;
    ~EmulatedReader();

    const std::string& path() const { return path_; }
    // The machine's path of a file under /mnt/ext1 and under /ebrmain.
    std::string storage(const std::string& relative = "") const;
    std::string firmware(const std::string& relative = "") const;
    InstallRoot& root() { return *root_; }

    // argv run inside the reader, where /mnt/ext1 and /ebrmain are the
    // folders above and everything else, /tmp and the user id included, is
    // as outside (see platform/emulator/reader_namespace.hpp).
    std::vector<std::string> command(const std::vector<std::string>& argv) const;

private:
    std::string path_;
    InstallRoot* root_ = nullptr;
};

}  // namespace qgtest
