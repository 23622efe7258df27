#include "platform/posix/curl_http.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/run_error.h"
#include "platform/text.h"

namespace qd {
namespace {

// How long the transfer loop waits for the network before it looks at the
// transfer from outside: the sink's stop and the rules of its pace.
constexpr int kWatchMs = 50;

struct Transfer {
  explicit Transfer(const HttpLimits& limits) : limits(limits), watch(limits) {}
  const HttpLimits& limits;
  CURL* handle = nullptr;
  HttpSink* sink = nullptr;
  uint64_t received = 0;
  HttpHead head;               // of the latest response seen, as its headers come
  bool headed = false;         // the sink has been told the head
  bool stopped = false;        // the sink asked to stop
  std::exception_ptr failure;  // thrown by the sink; rethrown after curl returns
  std::string broken_limit;    // why a limit stopped the transfer
  char error_text[CURL_ERROR_SIZE] = {};  // libcurl's own words for a failure
  // The authentication methods the latest response's Proxy-Authenticate
  // headers offered ("Basic", "NTLM"...), each once.
  std::vector<std::string> proxy_methods;
  TransferWatch watch;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Completes the final response's head with what libcurl knows of it and
// hands it to the sink, with the announced length.
void TellHead(Transfer& transfer) {
  transfer.headed = true;
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.head.status = static_cast<int>(status);
  // libcurl's length is the body's, whatever the transfer coding.
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
          CURLE_OK &&
      length >= 0)
    transfer.head.length = static_cast<uint64_t>(length);
  transfer.sink->Headed(transfer.head);
  if (transfer.head.length) transfer.sink->Announced(*transfer.head.length);
}

// libcurl's write callback: nothing may escape into C code, so a sink's
// exception is kept and the transfer aborted by answering a short count.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->received + bytes > transfer->limits.max_body_bytes) {
    transfer->broken_limit = GrewTooLarge(transfer->limits.max_body_bytes);
    return bytes == 0 ? 1 : 0;
  }
  try {
    // Redirect bodies never reach here: this is the final response.
    if (!transfer->headed) TellHead(*transfer);
    transfer->sink->Write(data, bytes);
  } catch (...) {
    transfer->failure = std::current_exception();
    return bytes == 0 ? 1 : 0;
  }
  transfer->received += bytes;
  return bytes;
}

// The value of header line `line` when it is the header `name` (matched
// without regard to case), blanks and the line end trimmed; else nothing.
bool HeaderValue(const std::string& line, const char* name, std::string& value) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || !EqualsIgnoreCase(line.substr(0, colon), name)) return false;
  size_t begin = line.find_first_not_of(" \t", colon + 1);
  size_t end = line.find_last_not_of(" \t\r\n");
  value = begin == std::string::npos || end < begin ? "" : line.substr(begin, end - begin + 1);
  return true;
}

// Keeps the methods of a Proxy-Authenticate header; a status line starts a
// new response and forgets those of the one before.
void NoteProxyMethods(Transfer& transfer, const std::string& line) {
  if (line.rfind("HTTP/", 0) == 0) {
    transfer.proxy_methods.clear();
    return;
  }
  std::string value;
  if (!HeaderValue(line, "Proxy-Authenticate", value) || value.empty()) return;
  const std::string method = value.substr(0, value.find_first_of(" \t,"));
  for (const std::string& known : transfer.proxy_methods)
    if (EqualsIgnoreCase(known, method)) return;
  transfer.proxy_methods.push_back(method);
}

// libcurl's header callback: a status line starts a new response (a redirect
// or an interim answer), so only the headers of the final one remain.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string line(data, size * count);
  HttpHead& head = transfer->head;
  NoteProxyMethods(*transfer, line);
  if (line.rfind("HTTP/", 0) == 0) {
    head = {};
  } else {
    std::string value;
    if (HeaderValue(line, "ETag", value)) head.validators.etag = value;
    if (HeaderValue(line, "Last-Modified", value)) head.validators.last_modified = value;
    if (HeaderValue(line, "Content-Type", value)) head.content_type = value;
    if (HeaderValue(line, "Content-Range", value)) head.content_range = ParseContentRange(value);
    if (HeaderValue(line, "Date", value)) head.date = value;
    // An announced length beyond the cap stops the transfer before any of
    // the body is written.
    if (HeaderValue(line, "Content-Length", value)) {
      errno = 0;
      unsigned long long announced = std::strtoull(value.c_str(), nullptr, 10);
      if (errno == ERANGE || announced > transfer->limits.max_body_bytes) {
        transfer->broken_limit = AnnouncedTooLarge(errno == ERANGE ? UINT64_MAX : announced,
                                                   transfer->limits.max_body_bytes);
        return 0;
      }
    }
  }
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

bool IsHttps(const std::string& url) {
  static const char kScheme[] = "https://";
  if (url.size() < sizeof kScheme - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kScheme; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

// The one look at the transfer from outside its data, every kWatchMs in
// every phase (name lookup, connection, the wait for the answer, the body):
// true when the sink asked to stop or a rule of the transfer's pace is broken.
bool MustEnd(Transfer& transfer) {
  if (transfer.sink->Stopped()) {
    transfer.stopped = true;
    return true;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - transfer.start);
  transfer.broken_limit =
      transfer.watch.Broken(static_cast<uint64_t>(elapsed.count()), transfer.received);
  return !transfer.broken_limit.empty();
}

// curl_easy_perform, but the transfer is watched (MustEnd) every kWatchMs,
// also while nothing arrives.
CURLcode Perform(Transfer& transfer) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, transfer.handle) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) break;
    if (MustEnd(transfer)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kWatchMs, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  if (running == 0) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.handle)
        result = message->data.result;
  }
  curl_multi_remove_handle(multi, transfer.handle);
  curl_multi_cleanup(multi);
  return result;
}

void CheckOption(CURLcode code, const char* what) {
  if (code != CURLE_OK)
    throw RunError(kErrTransfer, std::string("Impostazione HTTP non accettata (") + what +
                                     "): " + curl_easy_strerror(code));
}

// Every option of one transfer but the request's own headers.
void Configure(Transfer& transfer, const std::string& url, const CurlHttpOptions& options) {
  CURL* handle = transfer.handle;
  CheckOption(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), "URL");
  CheckOption(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"), "protocolli");
  // A package asked for over https never arrives over plain http.
  CheckOption(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                               IsHttps(url) ? "https" : "http,https"),
              "protocolli");
  CheckOption(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L), "redirezioni");
  CheckOption(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options.max_redirects), "redirezioni");
  CheckOption(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds),
              "tempo di connessione");
  CheckOption(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), "segnali");
  // A proxy is met with whichever method it offers (Basic, Digest, NTLM,
  // Negotiate), with the credentials written in its variable
  // (http://utente:password@proxy:3128).
  CheckOption(curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY)),
              "autenticazione del proxy");
  // A stop during a slow name lookup leaves the resolver's thread to finish
  // by itself rather than waiting for it (libcurl 7.87 on; older ones wait).
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  if (!options.ca_file.empty())
    CheckOption(curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str()), "certificati");
  CheckOption(curl_easy_setopt(handle, CURLOPT_USERAGENT, "qdLuLir"), "user agent");
  CheckOption(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.error_text), "errori");
  CheckOption(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteBody), "scrittura");
  CheckOption(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer), "scrittura");
  CheckOption(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &ReadHeader), "intestazioni");
  CheckOption(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer), "intestazioni");
  // Larger pieces mean fewer writes for a big package; memory stays bounded.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024L);
}

// The request's own headers, as libcurl takes them; empty for none.
std::unique_ptr<curl_slist, SlistDeleter> HeaderList(const HttpRequest& request) {
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& header : RequestHeaders(request)) {
    curl_slist* list = curl_slist_append(headers.get(), header.c_str());
    if (list == nullptr) throw RunError(kErrTransfer, "Memoria insufficiente per la richiesta HTTP");
    headers.release();
    headers.reset(list);
  }
  return headers;
}

// A failure of the connection rather than of the rules the transfer keeps.
bool ConnectionFailed(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// The host of `url` ("" when it has none), without port or brackets.
std::string HostOf(const std::string& url) {
  size_t begin = url.find("://");
  begin = begin == std::string::npos ? 0 : begin + 3;
  const size_t end = url.find_first_of("/?#", begin);
  std::string authority = url.substr(begin, end == std::string::npos ? end : end - begin);
  authority = authority.substr(authority.rfind('@') == std::string::npos ? 0
                                                                         : authority.rfind('@') + 1);
  if (!authority.empty() && authority[0] == '[')
    return authority.substr(1, authority.find(']') == std::string::npos ? std::string::npos
                                                                        : authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// True when no_proxy (or NO_PROXY) names `host`: "*", the host itself, or a
// domain it lies in (".example.com" and "example.com" alike).
bool NoProxyFor(const std::string& host) {
  std::string list = Variable("no_proxy");
  if (list.empty()) list = Variable("NO_PROXY");
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", ", at);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(at, end - at);
    at = end + 1;
    if (entry == "*") return true;
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (entry.empty() || entry.size() > host.size()) continue;
    const std::string tail = host.substr(host.size() - entry.size());
    if (EqualsIgnoreCase(tail, entry) &&
        (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

// The proxy libcurl takes for `url` from the environment, as it reads it:
// http_proxy for http (never HTTP_PROXY), https_proxy or HTTPS_PROXY for
// https, else all_proxy or ALL_PROXY; "" when none, or no_proxy names the
// host.
std::string ProxyFor(const std::string& url) {
  std::string proxy = IsHttps(url) ? Variable("https_proxy") : Variable("http_proxy");
  if (proxy.empty() && IsHttps(url)) proxy = Variable("HTTPS_PROXY");
  if (proxy.empty()) proxy = Variable("all_proxy");
  if (proxy.empty()) proxy = Variable("ALL_PROXY");
  if (proxy.empty() || NoProxyFor(HostOf(url))) return {};
  return proxy;
}

// `proxy` as the log may show it: without the credentials it carries.
std::string ProxyShown(const std::string& proxy, bool* with_credentials = nullptr) {
  const size_t scheme = proxy.find("://");
  const size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = proxy.find('@', begin);
  const size_t path = proxy.find('/', begin);
  const bool credentials = at != std::string::npos && (path == std::string::npos || at < path);
  if (with_credentials != nullptr) *with_credentials = credentials;
  return credentials ? proxy.substr(0, begin) + proxy.substr(at + 1) : proxy;
}

// A proxy that asked for an authentication this request did not give (a
// 407 to the request, or to the tunnel of an https one), or that could not
// be reached: said as such, naming the proxy and the methods it offered.
// Trying again at once would meet the same answer; an unreachable proxy is
// a failure of the connection.
void ThrowIfProxyFailed(const Transfer& transfer, CURLcode result, const std::string& url) {
  const std::string prefix = "Trasferimento non riuscito da " + url + ": ";
  bool with_credentials = false;
  const std::string proxy = ProxyShown(ProxyFor(url), &with_credentials);
  long status = 0;
  long tunnel = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(transfer.handle, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  if (!transfer.failure && !transfer.stopped &&
      (status == kHttpProxyAuthenticationRequired || tunnel == kHttpProxyAuthenticationRequired))
    throw RunError(kErrTransfer,
                   prefix + ProxyAsksForAuthentication(
                                proxy, transfer.proxy_methods,
                                with_credentials ? "le credenziali date non sono accettate"
                                                 : "nessuna credenziale nella variabile del proxy"));
  if (proxy.empty() || transfer.stopped || !transfer.broken_limit.empty()) return;
  const std::string reason =
      transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(result);
  // Through a proxy the only connection made is the one to the proxy.
  if (result == CURLE_COULDNT_RESOLVE_PROXY)
    throw RunError(kErrTransfer, prefix + ProxyUnreachable(proxy, reason));
  if (result == CURLE_COULDNT_CONNECT) throw HttpCut(prefix + ProxyUnreachable(proxy, reason));
}

// After libcurl returned: the sink's own error as it was thrown, else the
// transfer's failure in the tool's words, if it failed.
void ThrowIfFailed(const Transfer& transfer, CURLcode result, const std::string& url) {
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.stopped)
    throw RunError(kErrTransfer, TransferStopped(url));
  if (result == CURLE_OK) return;
  std::string reason =
      transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(result);
  if (!transfer.broken_limit.empty()) reason = transfer.broken_limit;
  if (result == CURLE_UNSUPPORTED_PROTOCOL && IsHttps(url))
    reason += " (un indirizzo https non viene seguito verso http)";
  if (transfer.broken_limit.empty() && ConnectionFailed(result))
    throw HttpCut(TransferFailed(url, reason));
  throw RunError(kErrTransfer, TransferFailed(url, reason));
}

}  // namespace

CurlHttp::CurlHttp(CurlHttpOptions options) : options_(options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResponse CurlHttp::Fetch(const HttpRequest& request, HttpSink& sink) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw RunError(kErrTransfer, "Impossibile avviare il trasferimento HTTP");
  Transfer transfer(options_.limits);
  transfer.handle = easy.get();
  transfer.sink = &sink;
  Configure(transfer, request.url, options_);
  // The request's own headers go to every address a redirect leads to, as
  // libcurl sends custom headers on.
  const auto headers = HeaderList(request);
  if (headers)
    CheckOption(curl_easy_setopt(transfer.handle, CURLOPT_HTTPHEADER, headers.get()),
                "intestazioni");

  const CURLcode result = Perform(transfer);
  ThrowIfProxyFailed(transfer, result, request.url);
  ThrowIfFailed(transfer, result, request.url);
  // A body that never came (a 304, an empty file): the head all the same.
  if (!transfer.headed) TellHead(transfer);
  HttpResponse response;
  static_cast<HttpHead&>(response) = transfer.head;
  response.body_size = transfer.received;
  return response;
}

}  // namespace qd
