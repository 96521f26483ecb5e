/*
 * Runs one simulated device from the command line until it ends; the server's result becomes the
 * exit code, and bad options give 2.
 */
#include "SimOptions.h"
#include "SimServer.h"

#include <cstdio>

int main(int argc, char **argv)
{
    SimOptions options;
    std::string error;
    if (!options.parse(argc, argv, &error)) {
        std::fprintf(stderr, "kelvo-simdevice: %s\nusage: kelvo-simdevice --dir DIR --name NAME [options]"
                             " (see SimOptions.h)\n", error.c_str());
        return 2;
    }
    SimServer server(options);
    return server.run();
}
