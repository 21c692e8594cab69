#pragma once

#include <string>
#include <sys/types.h>

namespace qgtest {

// Path of a built program by its installed name ("quillgate", "dropbear", ...).
std::string program_path(const std::string& name);

// A temporary install root in parent (by default /tmp), removed with
// everything in it when the object goes away. bin/quillgate is installed at
// once.
class InstallRoot {
public:
    explicit InstallRoot(const std::string& parent = "/tmp");
    // An install root at exactly this path (created with its parents),
    // removed like the others.
    struct At {
        std::string path;
    };
    explicit InstallRoot(At where);
    InstallRoot(const InstallRoot&) = delete;
    InstallRoot& operator=(const InstallRoot&) = delete;
    ~InstallRoot();

    const std::string& path() const { return path_; }
    std::string path(const std::string& relative) const { return path_ + "/" + relative; }

    // Copies a built program into bin/ under its installed name.
    void install(const std::string& program) const;
    // Copies any executable file into bin/NAME.
    void install_as(const std::string& source, const std::string& name) const;
    void write(const std::string& relative, const std::string& content, mode_t mode = 0600) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    mode_t mode(const std::string& relative) const;  // permission bits, without following links

private:
    void populate() const;

    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Permission bits of path, without following links; (mode_t)-1 when it
// does not exist.
mode_t mode_of(const std::string& path);
// Whether path exists, without following links.
bool exists(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0600);

}  // namespace qgtest
