// dropbear: the SSH server of the package.
#include "diag.hpp"
#include "listener.hpp"
#include "options.hpp"

int main(int argc, char** argv)
{
    qg::ssh::set_program_name("dropbear");
    qg::ssh::ServerOptions options;
    if (qg::ssh::parse_server_options(argc, argv, options) != 0)
        return 1;
    return qg::ssh::run_server(options);
}
