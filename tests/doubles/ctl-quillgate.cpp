// Stands in for bin/quillgate in the controller's process tests until the
// command table carries the background rows: the same argument shape
// ("--root ROOT WORD [OPERAND]"), the same settings load, and the real
// handlers of cli/background.cpp.
#include "../../cli/background.cpp"

#include "settings/settings.hpp"

#include <cstring>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    ::umask(077);
    if (argc < 4 || argc > 5 || std::strcmp(argv[1], "--root") != 0)
        return qg::cli::kExitUsage;
    static qg::Settings settings;
    if (qg::load_settings(settings, argv[2]) != 0)
        return qg::cli::kExitFailure;

    struct Row {
        const char* word;
        bool takes_operand;
        int (*run)(qg::Settings&, const char*);
    };
    static constexpr Row kRows[] = {
        {"background-controller", false, qg::cli::run_background_controller},
        {"background-status", false, qg::cli::run_background_status},
        {"background-start", true, qg::cli::run_background_start},
        {"background-stop", true, qg::cli::run_background_stop},
    };
    bool has_operand = argc == 5;
    for (const Row& row : kRows)
        if (std::strcmp(row.word, argv[3]) == 0 && row.takes_operand == has_operand)
            return row.run(settings, has_operand ? argv[4] : nullptr);
    return qg::cli::kExitUsage;
}
