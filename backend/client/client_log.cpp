/*
 * Passes error messages to a replaceable callback held in an atomic pointer, dropping them while
 * it is null.
 */
#include "backend/client/client_log.h"

#include <atomic>

namespace corvelant::client {
namespace {

std::atomic<ErrorLogger> logger{nullptr};

}  // namespace

void set_error_logger(ErrorLogger l) { logger.store(l); }

void log_error(std::string_view message) {
  if (ErrorLogger l = logger.load()) l(message);
}

}  // namespace corvelant::client
