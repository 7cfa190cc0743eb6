#include "backend/client/http.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "backend/client/service_url.h"
#include "src/util/shared_library.h"

namespace corvelant::client {
namespace {

constexpr long CONNECT_TIMEOUT_MS = 10'000;
// Far more than any answer of the service's; a longer one is cut off rather
// than held in the program's memory.
constexpr size_t MOST_ANSWER_BYTES = 1 << 20;

// The libcurl functions used here, loaded on the first request.
struct Curl {
  SharedLibrary library{"libcurl.so.4"};
  decltype(&curl_global_init) global_init = library.function<decltype(global_init)>("curl_global_init");
  decltype(&curl_easy_init) easy_init = library.function<decltype(easy_init)>("curl_easy_init");
  decltype(&curl_easy_setopt) easy_setopt = library.function<decltype(easy_setopt)>("curl_easy_setopt");
  decltype(&curl_easy_perform) easy_perform = library.function<decltype(easy_perform)>("curl_easy_perform");
  decltype(&curl_easy_getinfo) easy_getinfo = library.function<decltype(easy_getinfo)>("curl_easy_getinfo");
  decltype(&curl_easy_cleanup) easy_cleanup = library.function<decltype(easy_cleanup)>("curl_easy_cleanup");
  decltype(&curl_easy_strerror) easy_strerror = library.function<decltype(easy_strerror)>("curl_easy_strerror");
  decltype(&curl_slist_append) slist_append = library.function<decltype(slist_append)>("curl_slist_append");
  decltype(&curl_slist_free_all) slist_free_all = library.function<decltype(slist_free_all)>("curl_slist_free_all");

  Curl() { global_init(CURL_GLOBAL_DEFAULT); }
};

// Loaded once, never unloaded; throws HttpError when libcurl is missing.
const Curl& curl() {
  try {
    static const Curl* loaded = new Curl();
    return *loaded;
  } catch (const Error& e) {
    throw HttpError(std::nullopt, e.message());
  }
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  const size_t bytes = size * count;
  if (body->size() + bytes > MOST_ANSWER_BYTES) return 0;  // curl ends the transfer
  body->append(data, bytes);
  return bytes;
}

size_t read_body(char* buffer, size_t size, size_t count, void* fd) {
  ssize_t n;
  do {
    n = ::read(*static_cast<int*>(fd), buffer, size * count);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

int stop_when_cancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};

}  // namespace

std::string post(const PostRequest& request) {
  const Curl& api = curl();
  std::unique_ptr<CURL, CurlDeleter> handle(api.easy_init());
  if (!handle) throw HttpError(std::nullopt, "Failed to create an HTTP client");
  CURL* c = handle.get();
  std::string body;
  char error[CURL_ERROR_SIZE] = "";
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // The secret goes nowhere but to the service itself, over TLS (or plain
  // HTTP to this machine, which the configuration alone lets through).
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // Plain http:// is accepted only for a loopback service: a proxy from the
  // environment would see the credentials, so none is used. For https://
  // curl tunnels through a proxy with CONNECT, which sees no more than the
  // host name.
  if (is_loopback_http_url(request.url)) api.easy_setopt(c, CURLOPT_NOPROXY, "*");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_POST, 1L);
  api.easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  api.easy_setopt(c, CURLOPT_USERNAME, request.credentials.user.c_str());
  api.easy_setopt(c, CURLOPT_PASSWORD, request.credentials.password.c_str());
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &body);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.cancelled) {
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &stop_when_cancelled);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, request.cancelled);
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) api.easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) api.easy_setopt(c, CURLOPT_CAPATH, dir);

  struct curl_slist* headers = api.slist_append(nullptr, "Expect:");
  int fd = -1;
  if (request.body_file) {
    fd = *request.body_file;
    struct stat st;
    if (::fstat(fd, &st) != 0) throw HttpError(std::nullopt, IoError::from_errno(errno).message());
    if (::lseek(fd, 0, SEEK_SET) < 0) throw HttpError(std::nullopt, IoError::from_errno(errno).message());
    api.easy_setopt(c, CURLOPT_READFUNCTION, &read_body);
    api.easy_setopt(c, CURLOPT_READDATA, &fd);
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    headers = api.slist_append(headers, "Content-Type: application/octet-stream");
  } else {
    api.easy_setopt(c, CURLOPT_POSTFIELDS, "");
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = api.easy_perform(c);
  api.slist_free_all(headers);
  if (rc == CURLE_WRITE_ERROR && body.size() + CURL_MAX_WRITE_SIZE > MOST_ANSWER_BYTES) {
    throw HttpError(std::nullopt, "the answer from url (" + redacted_url(request.url) + ") is longer than " +
                                      std::to_string(MOST_ANSWER_BYTES >> 20) + " MiB");
  }
  if (rc != CURLE_OK) {
    std::string text = *error ? error : api.easy_strerror(rc);
    // curl's own text may name the URL: never with its password.
    std::string shown = redacted_url(request.url);
    for (size_t at; !request.url.empty() && (at = text.find(request.url)) != std::string::npos;) {
      text.replace(at, request.url.size(), shown);
    }
    throw HttpError(std::nullopt, "error sending request for url (" + shown + "): " + text);
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    throw HttpError(status, "HTTP status " + std::to_string(status) + " for url (" + redacted_url(request.url) + ")");
  }
  return body;
}

}  // namespace corvelant::client
