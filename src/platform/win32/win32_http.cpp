#include "platform/win32/win32_http.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/run_error.h"
#include "platform/win32/win32_text.h"

namespace qd {
namespace {

using win32::Widen;

// WinINet's own error codes have their texts in wininet.dll.
std::string InternetMessage(DWORD error) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                GetModuleHandleW(L"wininet.dll"), error, 0,
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = win32::Narrow(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "errore WinINet " + std::to_string(error);
  return text;
}

// A failure of the connection rather than of the request.
bool ConnectionFailed(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_TIMEOUT:
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
    case ERROR_INTERNET_CANNOT_CONNECT:
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void Fail(const std::string& url, DWORD error) {
  std::string text = TransferFailed(url, InternetMessage(error));
  if (ConnectionFailed(error)) throw HttpCut(std::move(text));
  throw RunError(kErrTransfer, std::move(text));
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A numeric header of the response; nothing when it is absent.
bool QueryNumber(HINTERNET request, DWORD what, DWORD& value) {
  DWORD size = sizeof value;
  DWORD index = 0;
  return HttpQueryInfoW(request, what | HTTP_QUERY_FLAG_NUMBER, &value, &size, &index) != 0;
}

// A text header of the response as the server sent it; "" when it is absent.
std::string QueryText(HINTERNET request, DWORD what) {
  std::vector<wchar_t> value(256);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    DWORD index = 0;
    if (HttpQueryInfoW(request, what, value.data(), &size, &index))
      return win32::Narrow(value.data(), size / sizeof(wchar_t));
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return "";
    value.resize(size / sizeof(wchar_t) + 1);
  }
  return "";
}

// The proxy a session goes through, as the system's settings give it
// ("proxy:3128", or one per scheme "http=proxy:3128;https=..."); "" when
// it connects directly.
std::string ProxyOf(HINTERNET session) {
  DWORD size = 0;
  InternetQueryOptionW(session, INTERNET_OPTION_PROXY, nullptr, &size);
  if (size < sizeof(INTERNET_PROXY_INFO)) return {};
  // Aligned for the structure, which the strings follow.
  std::vector<INTERNET_PROXY_INFO> buffer(size / sizeof(INTERNET_PROXY_INFO) + 2);
  size = static_cast<DWORD>(buffer.size() * sizeof(INTERNET_PROXY_INFO));
  if (!InternetQueryOptionW(session, INTERNET_OPTION_PROXY, buffer.data(), &size)) return {};
  const INTERNET_PROXY_INFO& info = buffer[0];
  if (info.dwAccessType != INTERNET_OPEN_TYPE_PROXY || info.lpszProxy == nullptr) return {};
  // The wide call fills in wide strings, whatever type the header declares
  // for them.
  const auto* proxy = reinterpret_cast<const wchar_t*>(info.lpszProxy);
  return win32::Narrow(proxy, wcslen(proxy));
}

// The methods of every Proxy-Authenticate header of the answer, each once.
std::vector<std::string> ProxyMethods(HINTERNET request) {
  std::vector<std::string> methods;
  for (DWORD index = 0;;) {
    std::vector<wchar_t> value(512);
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!HttpQueryInfoW(request, HTTP_QUERY_PROXY_AUTHENTICATE, value.data(), &size, &index))
      break;
    std::string header = win32::Narrow(value.data(), size / sizeof(wchar_t));
    std::string method = header.substr(0, header.find_first_of(" \t,"));
    if (!method.empty() && std::find(methods.begin(), methods.end(), method) == methods.end())
      methods.push_back(method);
  }
  return methods;
}

// The request's own headers, each line ended by CR LF. WinINet sends them
// again to every address a redirect leads to. The server is asked to close
// the connection after its answer: WinINet then keeps no connection for
// later, and so starts no thread of its own to look after it. Under Wine
// that thread was still waiting when the process ended, and a thread that
// Wine ends while the process exits can take the process down with SIGSEGV
// (32-bit Wine), after the run's outcome.
std::wstring HeaderLines(const HttpRequest& request) {
  std::string lines;
  for (const std::string& header : RequestHeaders(request)) lines += header + "\r\n";
  lines += "Connection: close\r\n";
  return Widen(lines);
}

// The URL the request ended at, after redirects.
std::string FinalUrl(HINTERNET request) {
  DWORD size = 0;
  InternetQueryOptionW(request, INTERNET_OPTION_URL, nullptr, &size);
  if (size == 0) return {};
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (!InternetQueryOptionW(request, INTERNET_OPTION_URL, buffer.data(), &size)) return {};
  return win32::Narrow(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
}

// Where a request goes.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query
  bool https = false;
};

// Split before anything starts, so that every handle exists before anything
// blocks on it.
Target Split(const std::string& url) {
  Target target;
  target.https = StartsWithNoCase(url, "https://");
  if (!target.https && !StartsWithNoCase(url, "http://"))
    throw RunError(kErrTransfer, "Indirizzo non supportato: " + url);
  std::wstring wide_url = Widen(url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = 1;
  parts.dwUrlPathLength = 1;
  parts.dwExtraInfoLength = 1;
  if (!InternetCrackUrlW(wide_url.c_str(), 0, 0, &parts)) Fail(url, GetLastError());
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                  std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.object.empty()) target.object = L"/";
  return target;
}

// How often the caller looks at the transfer from outside its data: the
// sink's stop and the rules of the transfer's pace.
constexpr auto kWatch = std::chrono::milliseconds(50);
// The body the thread may read ahead of the sink.
constexpr size_t kMaxQueuedBytes = size_t{8} << 20;

// One transfer's state, shared by the caller and the thread that talks to
// WinINet. The caller watches (the sink's stop, the pace, size cap, the
// https redirect) and hands the pieces to the sink; when the transfer must
// end it stops waiting and hands the thread to TransferThreads. WinINet's
// own receive time-out is not to be relied on (Wine's ignores it), and a
// read blocked in it may not even end when its handle is closed: the caller
// never waits on WinINet itself during the run.
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  // Written by the thread.
  bool answered = false;  // status and headers are in
  DWORD status = 0;
  std::string length_text;
  HttpValidators validators;
  std::string content_type;
  std::string content_range;
  std::string date;
  std::string final_url;
  std::deque<std::string> pieces;
  size_t queued = 0;  // bytes in `pieces`
  bool done = false;  // the body ended, or the transfer failed
  DWORD error = 0;    // the failure's GetLastError, 0 when none
  std::string failure;  // a failure with a text of our own
  std::string proxy;    // the proxy the session goes through; "" for none
  std::vector<std::string> proxy_methods;  // a 407's Proxy-Authenticate methods
  // Written by the caller.
  bool abandoned = false;
  // Open handles, children last; whoever closes them takes them out first.
  std::vector<HINTERNET> handles;
  // The threads at work on the exchange: the conversation's, and the one
  // that closes the handles of an abandoned exchange.
  int threads_running = 1;

  // The last thing a thread of the exchange does.
  void ThreadEnded() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --threads_running;
    }
    changed.notify_all();
  }
};

void CloseHandles(std::vector<HINTERNET> handles) {
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) InternetCloseHandle(*it);
}

// The thread's part: the whole conversation with WinINet, from opening the
// session to the body's end, in the order it happens.
class Conversation {
 public:
  Conversation(std::shared_ptr<Exchange> exchange, Target target, std::wstring headers,
               const Win32HttpOptions& options)
      : exchange_(std::move(exchange)),
        target_(std::move(target)),
        headers_(std::move(headers)),
        options_(options) {}

  void Run() {
    HINTERNET request = Open();
    if (request == nullptr || !Answer(request)) return;
    ReadBody(request);
  }

 private:
  // Registers an open handle for whoever closes them; false when the handle
  // could not be opened or the caller has left meanwhile.
  bool Keep(HINTERNET handle) {
    std::lock_guard<std::mutex> lock(exchange_->mutex);
    if (handle != nullptr) exchange_->handles.push_back(handle);
    return handle != nullptr && !exchange_->abandoned;
  }

  void Finish(DWORD error, std::string failure = {}) {
    std::vector<HINTERNET> handles;
    {
      std::lock_guard<std::mutex> lock(exchange_->mutex);
      exchange_->done = true;
      exchange_->error = error;
      exchange_->failure = std::move(failure);
      handles.swap(exchange_->handles);
    }
    exchange_->changed.notify_all();
    CloseHandles(std::move(handles));
  }

  // Ends the exchange with the error of a handle that did not open.
  HINTERNET Failed(DWORD error) {
    Finish(error);
    return nullptr;
  }

  // The session, the connection and the request; nullptr (the exchange
  // finished) when one cannot be opened.
  HINTERNET Open() {
    HINTERNET session =
        InternetOpenW(L"qdLuLir", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!Keep(session)) return Failed(GetLastError());
    {
      std::string proxy = ProxyOf(session);
      std::lock_guard<std::mutex> lock(exchange_->mutex);
      exchange_->proxy = std::move(proxy);
    }
    DWORD connect_timeout = options_.connect_timeout_ms;
    DWORD receive_timeout = options_.receive_timeout_ms;
    InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &connect_timeout,
                       sizeof connect_timeout);
    InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &receive_timeout,
                       sizeof receive_timeout);
    HINTERNET connection = InternetConnectW(session, target_.host.c_str(), target_.port, nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (!Keep(connection)) return Failed(GetLastError());
    // Always from the server, never from the cache or into it; no dialogs.
    // With nothing cached and nothing written there, a 304 to the tool's own
    // conditions reaches it as a 304: WinINet has no copy to answer with. A
    // range request is the same plain request with its Range header, its
    // answer read as it comes and kept nowhere else (InternetSetFilePointer
    // would need the cache's second copy of the file).
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE |
                  INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES;
    if (target_.https) flags |= INTERNET_FLAG_SECURE;
    HINTERNET request = HttpOpenRequestW(connection, L"GET", target_.object.c_str(), nullptr,
                                         nullptr, nullptr, flags, 0);
    if (!Keep(request)) return Failed(GetLastError());
    return request;
  }

  // Sends the request and publishes the final answer's status and headers.
  bool Answer(HINTERNET request) {
    if (!HttpSendRequestW(request, headers_.empty() ? nullptr : headers_.c_str(),
                          headers_.empty() ? 0 : static_cast<DWORD>(-1L), nullptr, 0)) {
      Finish(GetLastError());
      return false;
    }
    DWORD status = 0;
    if (!QueryNumber(request, HTTP_QUERY_STATUS_CODE, status)) {
      Finish(0, "risposta senza stato");
      return false;
    }
    std::vector<std::string> methods;
    if (status == kHttpProxyAuthenticationRequired) methods = ProxyMethods(request);
    {
      std::lock_guard<std::mutex> lock(exchange_->mutex);
      exchange_->proxy_methods = std::move(methods);
      exchange_->answered = true;
      exchange_->status = status;
      exchange_->length_text = QueryText(request, HTTP_QUERY_CONTENT_LENGTH);
      exchange_->validators.etag = QueryText(request, HTTP_QUERY_ETAG);
      exchange_->validators.last_modified = QueryText(request, HTTP_QUERY_LAST_MODIFIED);
      exchange_->content_type = QueryText(request, HTTP_QUERY_CONTENT_TYPE);
      exchange_->content_range = QueryText(request, HTTP_QUERY_CONTENT_RANGE);
      exchange_->date = QueryText(request, HTTP_QUERY_DATE);
      exchange_->final_url = FinalUrl(request);
    }
    exchange_->changed.notify_all();
    return true;
  }

  // Queues the body's pieces for the caller until it ends or the caller
  // leaves. Only what has arrived is read, so that progress shows as it
  // comes.
  void ReadBody(HINTERNET request) {
    constexpr DWORD kMaxPiece = 256 * 1024;
    std::string buffer;
    for (;;) {
      DWORD available = 0;
      if (!InternetQueryDataAvailable(request, &available, 0, 0)) return Finish(GetLastError());
      buffer.resize(available == 0 ? 1 : std::min(available, kMaxPiece));
      DWORD got = 0;
      if (!InternetReadFile(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got))
        return Finish(GetLastError());
      if (got == 0) break;
      buffer.resize(got);
      {
        std::unique_lock<std::mutex> lock(exchange_->mutex);
        // A sink slower than the network holds the reading back.
        exchange_->changed.wait(lock, [&] {
          return exchange_->abandoned || exchange_->queued < kMaxQueuedBytes;
        });
        if (exchange_->abandoned) break;
        exchange_->queued += buffer.size();
        exchange_->pieces.push_back(buffer);
      }
      exchange_->changed.notify_all();
    }
    Finish(0);
  }

  std::shared_ptr<Exchange> exchange_;
  Target target_;
  std::wstring headers_;
  Win32HttpOptions options_;
};

}  // namespace

// The threads of the transfers that stopped waiting for their conversation:
// each conversation's own thread and the one that closes its handles. The
// backend joins them before it goes, so that none is at work while the
// process ends. Closing a request's handles ends a call blocked on it on
// Windows; Wine's WinINet leaves a read blocked until the server sends or
// closes (a silent server held a run's end for the whole of its 30 s
// silence), so the wait has a bound, and a thread still blocked past it is
// left inside WinINet's read, where it touches nothing of the program's.
class TransferThreads {
 public:
  ~TransferThreads() {
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    for (Kept& kept : kept_) {
      bool ended;
      {
        std::unique_lock<std::mutex> lock(kept.exchange->mutex);
        ended = kept.exchange->changed.wait_until(
            lock, deadline, [&] { return kept.exchange->threads_running == 0; });
      }
      for (std::thread& thread : kept.threads) {
        if (ended)
          thread.join();
        else
          thread.detach();
      }
    }
  }

  void Keep(std::shared_ptr<Exchange> exchange, std::thread worker, std::thread closer) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(Kept{std::move(exchange), {}});
    kept_.back().threads.push_back(std::move(worker));
    kept_.back().threads.push_back(std::move(closer));
  }

 private:
  static constexpr auto kEndWait = std::chrono::seconds(2);
  struct Kept {
    std::shared_ptr<Exchange> exchange;
    std::vector<std::thread> threads;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
};

namespace {

// The caller's part: hands what the thread received to the sink, and looks at
// the transfer from outside every kWatch, whether data flows or not. Any way
// out but the body's end hands the thread to TransferThreads.
class Receiver {
 public:
  Receiver(const std::string& url, bool https, HttpSink& sink, const HttpLimits& limits,
           std::shared_ptr<Exchange> exchange, std::thread worker, TransferThreads& threads)
      : url_(url),
        https_(https),
        sink_(sink),
        limits_(limits),
        watch_(limits),
        exchange_(std::move(exchange)),
        worker_(std::move(worker)),
        threads_(threads) {}

  ~Receiver() {
    if (worker_.joinable()) Abandon();
  }

  HttpResponse Receive() {
    std::unique_lock<std::mutex> lock(exchange_->mutex);
    for (;;) {
      exchange_->changed.wait_for(lock, kWatch, [&] {
        return exchange_->done || !exchange_->pieces.empty() || HeadWaiting();
      });
      if (HeadWaiting()) TakeHead(lock);
      HandOver(lock);
      // The thread may have read to the end while pieces still wait for a
      // slow sink: the body ends once they are all handed over.
      if (exchange_->done && exchange_->pieces.empty()) break;
      lock.unlock();
      Look();
      lock.lock();
    }
    lock.unlock();
    worker_.join();
    Conclude();
    return response_;
  }

 private:
  bool HeadWaiting() const { return exchange_->answered && !head_taken_; }

  // The answer's status and headers, checked before any of its body.
  void TakeHead(std::unique_lock<std::mutex>& lock) {
    head_taken_ = true;
    HttpHead& head = response_;
    head.status = static_cast<int>(exchange_->status);
    head.validators = exchange_->validators;
    head.content_type = exchange_->content_type;
    head.date = exchange_->date;
    if (!exchange_->content_range.empty())
      head.content_range = ParseContentRange(exchange_->content_range);
    if (!exchange_->length_text.empty())
      head.length = std::strtoull(exchange_->length_text.c_str(), nullptr, 10);
    const bool down_to_http = https_ && StartsWithNoCase(exchange_->final_url, "http://");
    lock.unlock();
    // A package asked for over https never arrives over plain http.
    if (down_to_http) Broken("redirezione da https a http rifiutata");
    if (head.length && *head.length > limits_.max_body_bytes)
      Broken(AnnouncedTooLarge(*head.length, limits_.max_body_bytes));
    sink_.Headed(head);
    if (head.length) sink_.Announced(*head.length);
    lock.lock();
  }

  // The pieces that came, for one watch period at most.
  void HandOver(std::unique_lock<std::mutex>& lock) {
    const auto handing = std::chrono::steady_clock::now();
    while (!exchange_->pieces.empty() && std::chrono::steady_clock::now() - handing < kWatch) {
      std::string piece = std::move(exchange_->pieces.front());
      exchange_->pieces.pop_front();
      exchange_->queued -= piece.size();
      lock.unlock();
      exchange_->changed.notify_all();
      if (response_.body_size + piece.size() > limits_.max_body_bytes)
        Broken(GrewTooLarge(limits_.max_body_bytes));
      sink_.Write(piece.data(), piece.size());
      response_.body_size += piece.size();
      lock.lock();
    }
  }

  // The one look from outside: the sink's stop and the rules of the pace.
  void Look() {
    if (sink_.Stopped()) End(TransferStopped(url_));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    const std::string broken =
        watch_.Broken(static_cast<uint64_t>(elapsed.count()), response_.body_size);
    if (!broken.empty()) Broken(broken);
  }

  // After the thread ended the exchange: how it ended.
  void Conclude() {
    ThrowIfProxyFailed();
    if (exchange_->error != 0) Fail(url_, exchange_->error);
    if (!exchange_->failure.empty()) Broken(exchange_->failure);
    // WinINet ends a body that the server cut short as if it were complete:
    // the announced length tells.
    const std::optional<uint64_t>& announced = response_.length;
    if (announced && response_.body_size < *announced && response_.status != kHttpNotModified)
      throw HttpCut("Trasferimento interrotto da " + url_ + ": ricevuti " +
                    std::to_string(response_.body_size) + " byte di " +
                    std::to_string(*announced));
  }

  // A proxy that asked for an authentication the system's credentials did
  // not satisfy, or that could not be reached: said as such. WinINet meets
  // NTLM and Negotiate with the logged-on user's credentials by itself.
  void ThrowIfProxyFailed() {
    const std::string& proxy = exchange_->proxy;
    if (response_.status == kHttpProxyAuthenticationRequired)
      Broken(ProxyAsksForAuthentication(proxy, exchange_->proxy_methods,
                                        "le credenziali dell'utente non bastano"));
    const DWORD error = exchange_->error;
    if (!proxy.empty() &&
        (error == ERROR_INTERNET_CANNOT_CONNECT || error == ERROR_INTERNET_NAME_NOT_RESOLVED))
      throw HttpCut("Trasferimento non riuscito da " + url_ + ": " +
                    ProxyUnreachable(proxy, InternetMessage(error)));
  }

  [[noreturn]] void Broken(const std::string& reason) {
    End(TransferFailed(url_, reason));
  }

  [[noreturn]] void End(const std::string& why) {
    if (worker_.joinable()) Abandon();
    throw RunError(kErrTransfer, why);
  }

  // Stops waiting for the thread: its handles are closed from yet another
  // thread, since closing may wait on the blocked call, which the close
  // then ends. Both threads are handed to the backend, which joins them.
  void Abandon() {
    std::vector<HINTERNET> handles;
    {
      std::lock_guard<std::mutex> lock(exchange_->mutex);
      exchange_->abandoned = true;
      handles.swap(exchange_->handles);
      ++exchange_->threads_running;  // the closer's
    }
    exchange_->changed.notify_all();
    std::thread closer([exchange = exchange_, handles = std::move(handles)]() mutable {
      CloseHandles(std::move(handles));
      exchange->ThreadEnded();
    });
    threads_.Keep(exchange_, std::move(worker_), std::move(closer));
  }

  const std::string& url_;
  const bool https_;
  HttpSink& sink_;
  const HttpLimits& limits_;
  TransferWatch watch_;
  std::shared_ptr<Exchange> exchange_;
  std::thread worker_;
  TransferThreads& threads_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  HttpResponse response_;
  bool head_taken_ = false;
};

}  // namespace

Win32Http::Win32Http(Win32HttpOptions options)
    : options_(options), threads_(std::make_unique<TransferThreads>()) {}

Win32Http::~Win32Http() = default;

HttpResponse Win32Http::Fetch(const HttpRequest& request, HttpSink& sink) {
  Target target = Split(request.url);
  auto exchange = std::make_shared<Exchange>();
  const bool https = target.https;
  std::thread worker([conversation = Conversation(exchange, std::move(target),
                                                  HeaderLines(request), options_),
                      exchange]() mutable {
    conversation.Run();
    exchange->ThreadEnded();
  });
  Receiver receiver(request.url, https, sink, options_.limits, exchange, std::move(worker),
                    *threads_);
  return receiver.Receive();
}

}  // namespace qd
