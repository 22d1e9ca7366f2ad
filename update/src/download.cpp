// libcurl in place of a curl tool: the same limits (protocols, size, time, HTTP errors) and its
// error buffer as the text that people read.
#include "update/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/process_scope.h"
#include "base/text.h"

namespace varoupdate::feed {
namespace {

// Shared between download and write_piece through CURLOPT_WRITEDATA. libcurl reports each refused
// piece as the same write error, so too_large and write_errno keep the real reason.
struct Sink {
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  bool too_large = false;
  int write_errno = 0;
};

// Returning anything but n makes libcurl end the transfer. The limit is checked before writing:
// with a limit of 4096 and 4000 bytes written, a piece of 100 is refused whole.
std::size_t write_piece(char* data, std::size_t size, std::size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // The server may not announce the length; the limit holds whatever it says.
  if (sink.written + n > sink.limit) {
    sink.too_large = true;
    return 0;
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the rest is offered again from `done`.
  while (done < n) {
    const ssize_t w = ::write(sink.fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink.write_errno = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  sink.written += n;
  return n;
}

// A download in progress ends with the process's scope.
int keep_going(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return varo::ProcessScope::ending() ? 1 : 0; }

}  // namespace

// A failed transfer leaves its partial file behind; the next call for the same name removes it
// first.
varo::Status download(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
                      std::uint64_t max_seconds) {
  // libcurl's global setup has to be done before the handles are used, and once is enough for all
  // threads.
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::error_code ignored;
  // Clears the way for O_EXCL below, which refuses an existing name, links included. If the
  // removal fails, the open reports it.
  std::filesystem::remove(file, ignored);
  auto failure = [&](std::string what) { return varo::fail("could not fetch " + url + ": " + what); };

  Sink sink;
  sink.limit = max_bytes;
  sink.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (sink.fd < 0) return failure(std::strerror(errno));

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ::close(sink.fd);
    return failure("libcurl could not start");
  }
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // This refuses a length the server announces; write_piece covers the other cases.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(max_seconds));
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_piece);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, keep_going);
  // libcurl calls keep_going only while its progress meter is switched on.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Closed before the result is looked at, so both outcomes release the descriptor. A failing
  // close can be the first sign of a lost write, so it also fails the download.
  const bool closed = ::close(sink.fd) == 0;
  if (code != CURLE_OK) {
    std::string what;
    if (sink.too_large) what = "the file is larger than " + std::to_string(max_bytes) + " bytes";
    else if (sink.write_errno != 0) what = std::strerror(sink.write_errno);
    else if (code == CURLE_ABORTED_BY_CALLBACK) what = "the program is ending";
    else what = std::string(varo::trim_white_space(error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
    return failure(what);
  }
  if (!closed) return failure(std::strerror(errno));
  return varo::ok();
}

}  // namespace varoupdate::feed
