/*
 * Decides whether the access key and secret may be sent to a URL, and prepares URLs for display.
 * The parser cuts out the scheme and host in lower case, and the checks compare only those two. A
 * URL without "://" yields empty parts, which no check accepts.
 */
#include "backend/client/service_url.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "src/util/error.h"

namespace corvelant::client {
namespace {

struct Parts {
  std::string scheme;  // lower case; empty without "scheme://"
  std::string host;    // without user information, port or brackets
};

Parts parse(const std::string& url) {
  Parts parts;
  size_t separator = url.find("://");
  if (separator == std::string::npos) return parts;
  parts.scheme = url.substr(0, separator);
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    // "[::1]:8080" gives "::1"; without the closing bracket the host is empty and the URL is
    // refused.
    parts.host = close == std::string::npos ? "" : authority.substr(1, close - 1);
  } else {
    parts.host = authority.substr(0, authority.find(':'));
  }
  std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return parts;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four numbers.
  unsigned a, b, c, d;
  char extra;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4 && a == 127 && b < 256 &&
         c < 256 && d < 256;
}

}  // namespace

bool is_loopback_http_url(const std::string& url) {
  Parts parts = parse(url);
  return parts.scheme == "http" && is_loopback_host(parts.host);
}

void check_service_url(const std::string& url) {
  Parts parts = parse(url);
  if (parts.scheme == "https" && !parts.host.empty()) return;
  if (is_loopback_http_url(url)) return;
  throw Error("Refusing to send the access secret in clear text to " + redacted_url(url) +
              ": use an https:// service URL (plain http:// is accepted only for a loopback address)");
}

std::string redacted_url(const std::string& url) {
  size_t separator = url.find("://");
  size_t start = separator == std::string::npos ? 0 : separator + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = std::string_view(url).substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  std::string_view user_info = authority.substr(0, at);
  size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return url;
  return url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
}

}  // namespace corvelant::client
