/*
 * Builds throwaway install trees and supplies the small file helpers they rest on. Both
 * constructors settle path_ first and then call populate(), which makes bin/ and copies quillgate
 * into it. The other methods turn a relative name into a path under path_ and pass it to the free
 * functions.
 */
#include "support/install_root.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qgtest {

std::string program_path(const std::string& name) { return std::string(QG_PROGRAM_DIR) + "/" + name; }

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t mode_of(const std::string& path)
{
    struct stat st;
    // The mask 07777 drops the file type and keeps setuid, setgid and sticky with the rwx bits:
    // 0100644 gives 0644.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& content, mode_t mode)
{
    // The old entry is unlinked before writing, so a symbolic link at path is replaced and not
    // written through. The final chmod makes the mode exact whatever the umask is.
    fs::create_directories(fs::path(path).parent_path());
    ::unlink(path.c_str());
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

InstallRoot::InstallRoot(const std::string& parent)
{
    // mkdtemp fills in the X characters in place, so pattern holds the real folder name
    // afterwards.
    std::string pattern = parent + "/qg-root-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed in " + parent);
    path_ = pattern;
    populate();
}

InstallRoot::InstallRoot(At where) : path_(std::move(where.path))
{
    fs::create_directories(path_);
    ::chmod(path_.c_str(), 0700);
    populate();
}

void InstallRoot::populate() const
{
    ::mkdir(path("bin").c_str(), 0755);
    install("quillgate");
}

InstallRoot::~InstallRoot()
{
    // The error_code overloads keep the destructor from throwing. A folder gets mode 0700 before
    // increment() descends into it, and links are passed over because chmod would follow them out
    // of the tree.
    std::error_code ignored;
    // Make every folder writable again so nothing a test locked down stays behind.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            ::chmod(it->path().c_str(), 0700);
    fs::remove_all(path_, ignored);
}

void InstallRoot::install(const std::string& program) const { install_as(program_path(program), program); }

void InstallRoot::install_as(const std::string& source, const std::string& name) const
{
    // An existing program is overwritten, so a test can swap bin/NAME for another executable.
    fs::copy_file(source, path("bin/" + name), fs::copy_options::overwrite_existing);
    ::chmod(path("bin/" + name).c_str(), 0755);
}

void InstallRoot::write(const std::string& relative, const std::string& content, mode_t mode) const
{
    write_file(path(relative), content, mode);
}

std::string InstallRoot::read(const std::string& relative) const { return read_file(path(relative)); }

bool InstallRoot::exists(const std::string& relative) const { return qgtest::exists(path(relative)); }

mode_t InstallRoot::mode(const std::string& relative) const { return mode_of(path(relative)); }

}  // namespace qgtest
