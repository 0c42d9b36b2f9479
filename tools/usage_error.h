// A command line that cannot be carried out as written: tovftp names what is
// wrong and exits with status 64.
#pragma once

#include <stdexcept>

namespace tov::tools {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tov::tools
