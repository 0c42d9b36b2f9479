#include <unistd.h>

#include <iostream>

#include "tools/tovftp_app.h"

int main(int argc, char** argv) {
    return tov::tools::RunTovftp(argc, argv, {std::cout, std::cerr, isatty(STDERR_FILENO) == 1});
}
