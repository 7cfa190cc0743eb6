#pragma once

#include <string_view>

namespace corvelant::client {

// Where the client's error records go; the profiler points this at its
// logger (target "corvelant_client"). Nothing is logged until it is set.
using ErrorLogger = void (*)(std::string_view message);
void set_error_logger(ErrorLogger logger);
void log_error(std::string_view message);

}  // namespace corvelant::client
