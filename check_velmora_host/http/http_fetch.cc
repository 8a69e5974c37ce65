#include "check_velmora_host/http/http_fetch.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "check_velmora_host/base/ascii.h"
#include "check_velmora_host/http/gzip_inflate.h"
#include "check_velmora_host/http/http_status_line.h"
#include "check_velmora_host/http/http_url.h"
#include "check_velmora_host/http/transfer_loop.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;

constexpr char kUserAgent[] = "check-velmora-host";
constexpr char kTrustedCertificates[] = "/etc/ssl/certs";
constexpr int kMaxRequests = 10;
constexpr long kMaxIdleConnections = 10;
constexpr long kMaxIdleSeconds = 5;
constexpr milliseconds kConnectTimeout{10'000};
constexpr milliseconds kFetchTimeout{25'000};
// How long after libcurl's own time limit a transfer loop gives a transfer up.
constexpr milliseconds kLoopGrace{1'000};
// A registry answer inflates to several times its gzip size; the buffer grows in place beyond.
constexpr std::size_t kExpectedInflation = 8;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint64_t> parseContentLength(std::string_view text) {
  if (text.empty() || text.size() > 19) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!isAsciiDigit(c)) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// What one request saw of its answer, filled by libcurl's callbacks. The header callbacks may
// run on a transfer loop's thread; the body is taken on the fetch's own.
struct Exchange {
  Exchange(std::size_t maxBody, MemoryBudget* budget, BodySink* bodySink)
      : maxBodyBytes(maxBody), sink(bodySink), body(budget) {}

  std::size_t maxBodyBytes;
  BodySink* sink;  // where the body goes as it arrives, if anywhere
  std::optional<StatusLine> status;
  std::optional<std::string> location;
  std::optional<std::uint64_t> contentLength;
  bool gzipEncoded = false;
  bool headersComplete = false;      // the headers of the final (not 1xx) answer have all arrived
  bool stoppedAfterHeaders = false;  // we ended the transfer there: the body is not wanted
  int socketError = 0;               // errno of a socket that could not be made
  OwnTrouble lookupTrouble = OwnTrouble::kNone;  // what stopped a name lookup before it began
  std::optional<FetchCause> bodyFailure;
  bool bodyStarted = false;       // the first piece of the body has been taken
  std::size_t bytesReceived = 0;  // of the body as sent, before any inflating
  std::unique_ptr<GzipInflater> inflater;
  PaddedBuffer body;  // the whole body, or, for a sink, the window it is inflated into

  void startAnswer(std::string_view statusLine) {
    status = parseStatusLine(statusLine);
    location.reset();
    contentLength.reset();
    gzipEncoded = false;
  }

  // Called on the blank line that ends a header block; false ends the transfer.
  bool endHeaders() {
    // Interim answers (100 Continue, 103 Early Hints) are followed by the real one.
    if (status && status->code >= 100 && status->code < 200 && status->code != 101) {
      return true;
    }
    headersComplete = true;
    if (!status || status->code != 200) {
      stoppedAfterHeaders = true;
      return false;
    }
    if (contentLength && *contentLength > maxBodyBytes) {
      bodyFailure = fetchCause(FetchCause::Kind::kBodyTooLarge);
      return false;
    }
    return true;
  }

  // Sets up what takes the body, at its first piece: on the fetch's thread, where the memory
  // of a large answer is that fetch's to find.
  bool startBody() {
    bodyStarted = true;
    if (gzipEncoded) {
      inflater = std::make_unique<GzipInflater>(maxBodyBytes);
    }
    if (contentLength && sink == nullptr) {
      const auto length = static_cast<std::size_t>(*contentLength);
      const std::size_t expected =
          gzipEncoded ? std::min(length * kExpectedInflation, maxBodyBytes) : length;
      if (!body.reserve(expected)) {
        bodyFailure = fetchCause(FetchCause::Kind::kOutOfMemory);
        return false;
      }
    }
    return true;
  }

  void readHeader(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringAsciiCase(name, "location")) {
      if (!location) {
        location = std::string(value);  // the first one counts
      }
    } else if (equalsIgnoringAsciiCase(name, "content-length")) {
      contentLength = parseContentLength(value);
    } else if (equalsIgnoringAsciiCase(name, "content-encoding")) {
      gzipEncoded = equalsIgnoringAsciiCase(value, "gzip");
    }
  }

  bool takeBody(std::string_view data) {
    if (!bodyStarted && !startBody()) {
      return false;
    }
    // The bound holds for the bytes as sent too: gzip that inflates to little or nothing (empty
    // blocks, say) would otherwise be read for as long as the service sends it.
    if (data.size() > maxBodyBytes - bytesReceived) {
      bodyFailure = fetchCause(FetchCause::Kind::kBodyTooLarge);
      return false;
    }
    bytesReceived += data.size();
    if (inflater) {
      StatusOf<FetchCause> fed = inflater->feed(data, body, sink);
      if (!fed.ok()) {
        bodyFailure = std::move(fed).error();
        return false;
      }
      return true;
    }
    if (sink != nullptr ? !sink->take(data) : !body.append(data)) {
      bodyFailure = fetchCause(FetchCause::Kind::kOutOfMemory);
      return false;
    }
    return true;
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (exchange.headersComplete) {
    return length;  // trailers
  }
  if (line.starts_with("HTTP/")) {
    exchange.startAnswer(line);
  } else if (line == "\r\n" || line == "\n") {
    if (!exchange.endHeaders()) {
      return 0;
    }
  } else {
    exchange.readHeader(line);
  }
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  return exchange.takeBody(std::string_view(data, length)) ? length : 0;
}

// Makes a connection's socket as libcurl would, noting why where it cannot: a process out of
// descriptors fails here, before any byte goes to the service.
curl_socket_t openSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd < 0) {
    static_cast<Exchange*>(user)->socketError = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Whether the process could start another name lookup right now, as libcurl starts one: a
// pair of sockets and a thread; the trouble that keeps it from one, if any.
OwnTrouble roomForALookup() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return firstOf(ownTroubleOf(errno), OwnTrouble::kDescriptors);
  }
  ::close(pair[0]);
  ::close(pair[1]);
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    return OwnTrouble::kThreads;
  }
  return OwnTrouble::kNone;
}

// Called by libcurl before each name lookup of a transfer loop's: a lookup whose thread could
// not start would fail as if the name were unknown, which libcurl tells only in words. So the
// loop asks first, and a process without room stops the lookup as its own trouble.
int beforeLookup(void* /*resolver*/, void* /*reserved*/, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  exchange.lookupTrouble = roomForALookup();
  return exchange.lookupTrouble == OwnTrouble::kNone ? 0 : 1;
}

// One libcurl easy handle set up as the check's HTTP client; its connection pool lives
// and dies with it.
class HttpClient {
 public:
  // Makes the handle and applies the settings shared by every request of a fetch.
  StatusOf<FetchCause> open() {
    handle_.reset(curl_easy_init());
    if (!handle_) {
      return fetchCause(FetchCause::Kind::kNoClient);
    }
    curl_slist* list = nullptr;
    // libcurl adds "Accept: */*" unless it is named without a value.
    for (const char* header : {"Accept:", "Accept-Encoding: gzip"}) {
      curl_slist* longer = curl_slist_append(list, header);
      if (longer == nullptr) {
        curl_slist_free_all(list);
        return fetchCause(FetchCause::Kind::kOutOfMemory);
      }
      list = longer;
    }
    headers_.reset(list);

    set(CURLOPT_ERRORBUFFER, errorBuffer_);
    set(CURLOPT_NOSIGNAL, 1L);
    // A resolver thread that hangs is left behind, not waited for, when the client ends.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy overrides every proxy variable of the environment.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_MAXCONNECTS, kMaxIdleConnections);
    set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The hashed directory alone: the same trust store as the bundle file beside it, without
    // parsing every certificate of the bundle on each run.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, kTrustedCertificates);
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_HTTPHEADER, headers_.get());
    // Inflated by us so that a damaged or cut gzip stream is noticed.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    set(CURLOPT_HTTPGET, 1L);
    return setupStatus();
  }

  // Sends one GET and collects its answer into exchange; the result is libcurl's, or an error
  // in setting the request up.
  Result<CURLcode, FetchCause> get(const std::string& url, const std::string& referer,
                                   milliseconds timeLeft, Exchange& exchange, TransferLoop* loop,
                                   bool freshConnection = false) {
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_FRESH_CONNECT, freshConnection ? 1L : 0L);
    set(CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str());
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(timeLeft, kConnectTimeout).count()));
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEDATA, &exchange);
    set(CURLOPT_OPENSOCKETDATA, &exchange);
    if (StatusOf<FetchCause> ready = setupStatus(); !ready.ok()) {
      return ready.error();
    }
    errorBuffer_[0] = '\0';
    if (loop == nullptr) {
      return curl_easy_perform(handle_.get());
    }
    set(CURLOPT_RESOLVER_START_FUNCTION, &beforeLookup);
    set(CURLOPT_RESOLVER_START_DATA, &exchange);
    if (StatusOf<FetchCause> ready = setupStatus(); !ready.ok()) {
      return ready.error();
    }
    // libcurl's own time limit ends the transfer first, in its own words; the loop's is for a
    // loop that falls behind.
    const RunClock::time_point giveUpAt = RunClock::now() + timeLeft + kLoopGrace;
    return loop->perform(
        handle_.get(), [&exchange](std::string_view piece) { return exchange.takeBody(piece); },
        giveUpAt);
  }

  // Whether the last request went out on a connection kept from an earlier one.
  bool reusedConnection() const {
    long connects = 0;
    return curl_easy_getinfo(handle_.get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
           connects == 0;
  }

  // libcurl's description of the last failure: its error buffer, or the code's text.
  std::string describe(CURLcode code) const {
    std::string_view text(errorBuffer_);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    return text.empty() ? curl_easy_strerror(code) : std::string(text);
  }

 private:
  template <typename T>
  void set(CURLoption option, T value) {
    if (setupFailure_ != CURLE_OK) {
      return;
    }
    setupFailure_ = curl_easy_setopt(handle_.get(), option, value);
    if (setupFailure_ != CURLE_OK) {
      failedOption_ = option;
    }
  }

  StatusOf<FetchCause> setupStatus() const {
    if (setupFailure_ == CURLE_OK) {
      return okStatus();
    }
    return fetchCause(FetchCause::Kind::kClientOption, curl_easy_strerror(setupFailure_),
                      failedOption_);
  }

  EasyHandle handle_;
  HeaderList headers_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  CURLcode setupFailure_ = CURLE_OK;
  int failedOption_ = 0;
};

FetchFailure failedAt(FetchFailure::Step step, const std::string& url, FetchCause cause) {
  return FetchFailure{step, url, std::move(cause), OwnTrouble::kNone};
}

FetchFailure exchangeFailure(const std::string& url, FetchCause cause) {
  return failedAt(FetchFailure::Step::kExchange, url, std::move(cause));
}

// libcurl's own words for a failure with code.
FetchCause libraryCause(const HttpClient& client, CURLcode code) {
  return fetchCause(FetchCause::Kind::kLibraryText, client.describe(code));
}

// A read that breaks off before the body's announced end is reported like an early EOF.
FetchCause bodyReadFailure(const HttpClient& client, CURLcode code) {
  if (code == CURLE_PARTIAL_FILE || code == CURLE_HTTP2_STREAM) {
    return fetchCause(FetchCause::Kind::kUnexpectedEof);
  }
  return libraryCause(client, code);
}

// The process's own trouble behind a transfer that failed with code, if any. Where a process
// serving many runs saw no answer at all, it asks itself once more whether it has room for a
// transfer: a lookup or a connection it could not tell apart may well have failed for want of
// it since it last looked.
OwnTrouble ownTroubleBehind(const Exchange& exchange, CURLcode code, const TransferLoop* loop) {
  if (exchange.socketError != 0) {
    return firstOf(ownTroubleOf(exchange.socketError), OwnTrouble::kDescriptors);
  }
  if (exchange.lookupTrouble != OwnTrouble::kNone) {
    return exchange.lookupTrouble;
  }
  if (code == CURLE_OUT_OF_MEMORY) {
    return OwnTrouble::kMemory;
  }
  if (loop != nullptr && !exchange.status && code != CURLE_OPERATION_TIMEDOUT) {
    return roomForALookup();
  }
  return OwnTrouble::kNone;
}

// A fetch on connections of its own, or through loop where there is one.
FetchOutcome fetchWith(TransferLoop* loop, const std::string& url, std::size_t maxBodyBytes,
                       RunClock::time_point deadline, MemoryBudget* budget, BodySink* sink) {
  Result<std::string, UrlFault> requestUrl = parseRequestUrl(url);
  if (!requestUrl.ok()) {
    return failedAt(FetchFailure::Step::kRequest, url, urlCause(requestUrl.error()));
  }
  if (!hasWebScheme(requestUrl.value())) {
    return exchangeFailure(url, urlCause({UrlFault::Kind::kUnsupportedScheme, schemeOf(url)}));
  }

  HttpClient client;
  if (StatusOf<FetchCause> opened = client.open(); !opened.ok()) {
    return exchangeFailure(url, opened.error());
  }
  const RunClock::time_point fetchEnd = std::min(RunClock::now() + kFetchTimeout, deadline);
  std::string current = std::move(requestUrl).value();
  std::string referer;
  bool freshConnection = false;
  // Counts the requests of the redirect chain; the same request asked again does not count.
  int request = 1;
  for (;;) {
    const auto timeLeft = std::chrono::duration_cast<milliseconds>(fetchEnd - RunClock::now());
    if (timeLeft <= milliseconds::zero()) {
      if (fetchEnd == deadline) {
        return failedAt(FetchFailure::Step::kNoTimeLeft, current, {});
      }
      return exchangeFailure(current, fetchCause(FetchCause::Kind::kNoAnswerInTime, {},
                                                 static_cast<long>(kFetchTimeout.count() / 1000)));
    }
    Exchange exchange(std::min(maxBodyBytes, kMaxDocumentBytes), budget, sink);
    Result<CURLcode, FetchCause> performed =
        client.get(current, referer, timeLeft, exchange, loop, freshConnection);
    if (!performed.ok()) {
      return exchangeFailure(current, performed.error());
    }
    const CURLcode code = performed.value();
    // A connection kept open between runs may have been closed by the server meanwhile (idle,
    // or after its number of requests), which shows only when a request fails on it before any
    // answer: asked again once on a new connection, as a run of its own would have asked.
    if (loop != nullptr && !freshConnection && code != CURLE_OK &&
        code != CURLE_OPERATION_TIMEDOUT && code != CURLE_WRITE_ERROR && !exchange.status &&
        client.reusedConnection()) {
      freshConnection = true;
      continue;
    }
    freshConnection = false;

    if (exchange.bodyFailure) {
      FetchFailure failure = failedAt(FetchFailure::Step::kBody, current, *exchange.bodyFailure);
      if (exchange.bodyFailure->kind == FetchCause::Kind::kOutOfMemory) {
        failure.ownTrouble = OwnTrouble::kMemory;
      }
      return failure;
    }
    const bool stoppedByUs = code == CURLE_WRITE_ERROR && exchange.stoppedAfterHeaders;
    if (code != CURLE_OK && !stoppedByUs) {
      FetchFailure failure =
          exchange.headersComplete
              ? failedAt(FetchFailure::Step::kBody, current, bodyReadFailure(client, code))
              : exchangeFailure(current, libraryCause(client, code));
      failure.ownTrouble = ownTroubleBehind(exchange, code, loop);
      return failure;
    }
    if (!exchange.headersComplete || !exchange.status) {
      return exchangeFailure(current, fetchCause(FetchCause::Kind::kMalformedResponse));
    }

    const StatusLine& status = *exchange.status;
    if (status.code == 200) {
      if (exchange.inflater) {
        if (StatusOf<FetchCause> ended = exchange.inflater->finish(); !ended.ok()) {
          return failedAt(FetchFailure::Step::kBody, current, ended.error());
        }
      }
      return std::move(exchange.body);
    }
    const FetchFailure notOk =
        failedAt(FetchFailure::Step::kStatus, current,
                 fetchCause(FetchCause::Kind::kStatusText, status.text, status.code));
    if (!isRedirect(status.code)) {
      return notOk;
    }
    if (!exchange.location || exchange.location->empty()) {
      // Without a target a temporary or permanent redirect is just an answer to report.
      if (status.code == 307 || status.code == 308) {
        return notOk;
      }
      return exchangeFailure(current,
                             fetchCause(FetchCause::Kind::kLocationMissing, {}, status.code));
    }
    Result<std::string, UrlFault> target = resolveLocation(current, *exchange.location);
    if (!target.ok()) {
      FetchCause unreadable = fetchCause(FetchCause::Kind::kLocationUnreadable, *exchange.location);
      unreadable.url = std::move(target).error();
      return exchangeFailure(current, std::move(unreadable));
    }
    if (request == kMaxRequests) {
      return exchangeFailure(target.value(),
                             fetchCause(FetchCause::Kind::kTooManyRedirects, {}, kMaxRequests));
    }
    ++request;
    referer = refererFor(current, target.value());
    current = std::move(target).value();
  }
}

}  // namespace

bool prepareHttpClient() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

FetchOutcome fetchBody(const std::string& url, std::size_t maxBodyBytes,
                       RunClock::time_point deadline, BodySink* sink) {
  return fetchWith(nullptr, url, maxBodyBytes, deadline, nullptr, sink);
}

FetchOutcome fetchBodyThrough(TransferLoop& loop, const std::string& url, std::size_t maxBodyBytes,
                              RunClock::time_point deadline, MemoryBudget* budget, BodySink* sink) {
  return fetchWith(&loop, url, maxBodyBytes, deadline, budget, sink);
}

}  // namespace velmora
