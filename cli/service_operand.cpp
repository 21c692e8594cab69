#include "commands.hpp"

#include "services/service_table.hpp"

#include <cstring>

namespace qg::cli {

std::uint32_t services_named(const char* operand, bool allow_groups)
{
    if (allow_groups && std::strcmp(operand, "all") == 0)
        return (1U << kServices.size()) - 1;
    // What "both" always meant, before a third service came.
    if (allow_groups && std::strcmp(operand, "both") == 0)
        return (1U << service_index("ssh")) | (1U << service_index("ftp"));
    for (std::size_t i = 0; i < kServices.size(); ++i)
        if (std::strcmp(operand, kServices[i].word) == 0)
            return 1U << i;
    return 0;
}

}  // namespace qg::cli
