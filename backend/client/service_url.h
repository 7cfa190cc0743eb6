#pragma once

#include <string>

// The report service's URL: where the access key and secret are sent, so
// only over TLS, except to this machine.
namespace corvelant::client {

// True for an http:// URL (scheme in any case) whose host is a loopback
// address (localhost, 127.0.0.0/8, ::1).
bool is_loopback_http_url(const std::string& url);

// Throws Error unless the URL is https:// (in any case) or loopback
// http://; the message names the URL with any password hidden.
void check_service_url(const std::string& url);

// The URL as it may be shown or logged: a password in it replaced by "***".
std::string redacted_url(const std::string& url);

}  // namespace corvelant::client
