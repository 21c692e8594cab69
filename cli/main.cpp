// Entry of the quillgate command line: it only parses the arguments and
// dispatches; every operation lives in the shared core.
#include "commands.hpp"

#include "announcer_main.hpp"

#include "foundation/identity.hpp"
#include "foundation/process.hpp"
#include "services/services.hpp"
#include "settings/settings.hpp"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr const char* kDefaultRoot = "/mnt/ext1/system/share/quillgate";

constexpr const char* kUsage = "Usage: quillgate [--root DIRECTORY] doctor|fingerprint|serve ssh|ftp|web|both|all\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return qg::cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace qg::cli;

    if (qg::ensure_standard_streams() != 0)
        return kExitFailure;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Quillgate %s (%s)\n", qg::program_version(), qg::program_platform());
        return kExitOk;
    }
    // Asked for, the usage is the answer, wherever the settings are.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    ::umask(077);
    if (argc < 2)
        return usage();
    // Started by the session with everything on its command line; it reads
    // no settings of its own.
    if (std::strcmp(argv[1], qg::kMdnsAnnouncerWord) == 0)
        return qg::mdns::announcer_main(argc - 1, argv + 1);

    const char* root = kDefaultRoot;
    int word = 1;
    if (argc >= 3 && std::strcmp(argv[1], "--root") == 0) {
        if (argc == 3)
            return usage();
        root = argv[2];
        word = 3;
    }

    // Loaded before the command word is looked at: a broken settings file
    // fails every command, even a misspelt one.
    static qg::Settings settings;
    if (qg::load_settings(settings, root) != 0)
        return kExitFailure;

    int operands = argc - word - 1;
    for (const Command& command : command_table()) {
        if (command.word != argv[word] || operands != (command.takes_operand ? 1 : 0))
            continue;
        if (!command.takes_operand)
            return command.run(settings, nullptr);
        int status = command.run(settings, argv[word + 1]);
        return status == kExitUsage ? usage() : status;
    }
    return usage();
}
