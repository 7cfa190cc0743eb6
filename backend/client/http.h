#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/util/error.h"

// A minimal HTTPS client for the report service, over libcurl: POST with
// Basic authentication (never in the URL), connect limit 10 seconds, the
// server's certificate verified against the system's trust store, or the
// file named by SSL_CERT_FILE (or directory SSL_CERT_DIR) when set.
namespace corvelant::client {

class HttpError : public Error {
 public:
  HttpError(std::optional<long> status, std::string message) : Error(std::move(message)), status_(status) {}
  // The response's status when one came outside 2xx; none for transport
  // failures, time-outs and undecodable bodies.
  std::optional<long> status() const { return status_; }

 private:
  std::optional<long> status_;
};

struct Credentials {
  std::string user;
  std::string password;
};

struct PostRequest {
  std::string url;
  Credentials credentials;
  std::chrono::milliseconds timeout{30'000};
  // Streams this file as the body; without it the request has no body and
  // Content-Length 0.
  std::optional<int> body_file;
  // When set, the request gives up soon after this becomes true (within a
  // second, as the transfer next reports progress).
  const std::atomic<bool>* cancelled = nullptr;
};

// The 2xx response body; throws HttpError otherwise.
std::string post(const PostRequest& request);

}  // namespace corvelant::client
