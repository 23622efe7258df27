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

[[noreturn]] void Fail(const std::string& url, DWORD error) {
  throw RunError(kErrTransfer, "Trasferimento non riuscito da " + url + ": " + InternetMessage(error));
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

// The request headers of a conditional request, each line ended by CR LF.
std::wstring Conditions(const HttpValidators& if_changed) {
  std::string headers;
  if (!if_changed.etag.empty()) headers += "If-None-Match: " + if_changed.etag + "\r\n";
  if (!if_changed.last_modified.empty())
    headers += "If-Modified-Since: " + if_changed.last_modified + "\r\n";
  return Widen(headers);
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

// How often the caller looks at the transfer from outside its data: the
// sink's stop and the low-speed rule.
constexpr auto kWatch = std::chrono::milliseconds(50);
// The body the thread may read ahead of the sink.
constexpr size_t kMaxQueuedBytes = size_t{8} << 20;

// One transfer's state, shared by the caller and the thread that talks to
// WinINet. The caller watches (the sink's stop, low speed, size cap, the
// https redirect) and hands the pieces to the sink; when the transfer must
// end it leaves the thread behind. WinINet's own receive time-out is not to
// be relied on (Wine's ignores it), and a read blocked in it may not even
// end when its handle is closed: the caller never waits on WinINet itself.
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  // Written by the thread.
  bool answered = false;  // status and headers are in
  DWORD status = 0;
  std::string length_text;
  HttpValidators validators;
  std::string final_url;
  std::deque<std::string> pieces;
  size_t queued = 0;  // bytes in `pieces`
  bool done = false;  // the body ended, or the transfer failed
  DWORD error = 0;    // the failure's GetLastError, 0 when none
  std::string failure;  // a failure with a text of our own
  // Written by the caller.
  bool abandoned = false;
  // Open handles, children last; whoever closes them takes them out first.
  std::vector<HINTERNET> handles;
};

void CloseHandles(std::vector<HINTERNET> handles) {
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) InternetCloseHandle(*it);
}

// The thread's part: the whole conversation with WinINet.
void Converse(const std::shared_ptr<Exchange>& exchange, const std::wstring& host,
              INTERNET_PORT port, const std::wstring& object, bool https,
              const std::wstring& conditions, const Win32HttpOptions& options) {
  auto keep = [&](HINTERNET handle) {
    std::lock_guard<std::mutex> lock(exchange->mutex);
    if (handle != nullptr) exchange->handles.push_back(handle);
    return handle != nullptr && !exchange->abandoned;
  };
  auto finish = [&](DWORD error, std::string failure = {}) {
    std::vector<HINTERNET> handles;
    {
      std::lock_guard<std::mutex> lock(exchange->mutex);
      exchange->done = true;
      exchange->error = error;
      exchange->failure = std::move(failure);
      handles.swap(exchange->handles);
    }
    exchange->changed.notify_all();
    CloseHandles(std::move(handles));
  };

  HINTERNET session = InternetOpenW(L"qdLuLir", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!keep(session)) return finish(GetLastError());
  DWORD connect_timeout = options.connect_timeout_ms;
  DWORD receive_timeout = options.receive_timeout_ms;
  InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &connect_timeout,
                     sizeof connect_timeout);
  InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &receive_timeout,
                     sizeof receive_timeout);
  HINTERNET connection = InternetConnectW(session, host.c_str(), port, nullptr, nullptr,
                                          INTERNET_SERVICE_HTTP, 0, 0);
  if (!keep(connection)) return finish(GetLastError());
  // Always from the server, never from the cache or into it; no dialogs.
  // With nothing cached and nothing written there, a 304 to the tool's own
  // conditions reaches it as a 304: WinINet has no copy to answer with.
  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_CACHE_WRITE |
                INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES;
  if (https) flags |= INTERNET_FLAG_SECURE;
  HINTERNET request =
      HttpOpenRequestW(connection, L"GET", object.c_str(), nullptr, nullptr, nullptr, flags, 0);
  if (!keep(request)) return finish(GetLastError());
  if (!HttpSendRequestW(request, conditions.empty() ? nullptr : conditions.c_str(),
                        conditions.empty() ? 0 : static_cast<DWORD>(-1L), nullptr, 0))
    return finish(GetLastError());

  DWORD status = 0;
  if (!QueryNumber(request, HTTP_QUERY_STATUS_CODE, status))
    return finish(0, "risposta senza stato");
  {
    std::lock_guard<std::mutex> lock(exchange->mutex);
    exchange->answered = true;
    exchange->status = status;
    exchange->length_text = QueryText(request, HTTP_QUERY_CONTENT_LENGTH);
    exchange->validators.etag = QueryText(request, HTTP_QUERY_ETAG);
    exchange->validators.last_modified = QueryText(request, HTTP_QUERY_LAST_MODIFIED);
    exchange->final_url = FinalUrl(request);
  }
  exchange->changed.notify_all();

  // Only what has arrived is read, so that progress shows as it comes.
  constexpr DWORD kMaxPiece = 256 * 1024;
  std::string buffer;
  for (;;) {
    DWORD available = 0;
    if (!InternetQueryDataAvailable(request, &available, 0, 0)) return finish(GetLastError());
    buffer.resize(available == 0 ? 1 : std::min(available, kMaxPiece));
    DWORD got = 0;
    if (!InternetReadFile(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got))
      return finish(GetLastError());
    if (got == 0) return finish(0);
    buffer.resize(got);
    {
      std::unique_lock<std::mutex> lock(exchange->mutex);
      // A sink slower than the network holds the reading back.
      exchange->changed.wait(lock, [&] {
        return exchange->abandoned || exchange->queued < kMaxQueuedBytes;
      });
      if (exchange->abandoned) break;
      exchange->queued += buffer.size();
      exchange->pieces.push_back(buffer);
    }
    exchange->changed.notify_all();
  }
  finish(0);
}

}  // namespace

HttpResponse Win32Http::Get(const std::string& url, HttpSink& sink,
                            const HttpValidators& if_changed) {
  const bool https = StartsWithNoCase(url, "https://");
  if (!https && !StartsWithNoCase(url, "http://"))
    throw RunError(kErrTransfer, "Indirizzo non supportato: " + url);

  // Split, so that every handle exists before anything blocks on it.
  std::wstring wide_url = Widen(url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = 1;
  parts.dwUrlPathLength = 1;
  parts.dwExtraInfoLength = 1;
  if (!InternetCrackUrlW(wide_url.c_str(), 0, 0, &parts)) Fail(url, GetLastError());
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                        std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object.empty()) object = L"/";

  auto exchange = std::make_shared<Exchange>();
  std::thread worker(Converse, exchange, host, parts.nPort, object, https, Conditions(if_changed),
                     options_);
  bool joined = false;
  // Leaves the thread to itself: its handles are closed from yet another
  // thread, since closing may wait on the blocked call.
  auto abandon = [&]() {
    std::vector<HINTERNET> handles;
    {
      std::lock_guard<std::mutex> lock(exchange->mutex);
      exchange->abandoned = true;
      handles.swap(exchange->handles);
    }
    exchange->changed.notify_all();
    std::thread(CloseHandles, std::move(handles)).detach();
    worker.detach();
    joined = true;
  };
  auto end = [&](const std::string& why) {
    abandon();
    throw RunError(kErrTransfer, why);
  };
  auto broken = [&](const std::string& reason) {
    end("Trasferimento non riuscito da " + url + ": " + reason);
  };

  const HttpLimits& limits = options_.limits;
  LowSpeedWatch watch(limits);
  const auto start = std::chrono::steady_clock::now();
  HttpResponse response;
  bool has_length = false;
  uint64_t announced = 0;
  bool headers_checked = false;
  try {
    std::unique_lock<std::mutex> lock(exchange->mutex);
    for (;;) {
      exchange->changed.wait_for(lock, kWatch, [&] {
        return exchange->done || !exchange->pieces.empty() ||
               (exchange->answered && !headers_checked);
      });
      if (exchange->answered && !headers_checked) {
        headers_checked = true;
        response.status = static_cast<int>(exchange->status);
        response.validators = exchange->validators;
        has_length = !exchange->length_text.empty();
        announced = has_length ? std::strtoull(exchange->length_text.c_str(), nullptr, 10) : 0;
        const bool down_to_http = https && StartsWithNoCase(exchange->final_url, "http://");
        lock.unlock();
        // A package asked for over https never arrives over plain http.
        if (down_to_http) broken("redirezione da https a http rifiutata");
        if (has_length && announced > limits.max_body_bytes)
          broken(AnnouncedTooLarge(announced, limits.max_body_bytes));
        if (has_length) sink.Announced(announced);
        lock.lock();
      }
      // The pieces that came, for one watch period at most.
      const auto handing = std::chrono::steady_clock::now();
      while (!exchange->pieces.empty() && std::chrono::steady_clock::now() - handing < kWatch) {
        std::string piece = std::move(exchange->pieces.front());
        exchange->pieces.pop_front();
        exchange->queued -= piece.size();
        lock.unlock();
        exchange->changed.notify_all();
        if (response.body_size + piece.size() > limits.max_body_bytes)
          broken(GrewTooLarge(limits.max_body_bytes));
        sink.Write(piece.data(), piece.size());
        response.body_size += piece.size();
        lock.lock();
      }
      if (exchange->done) break;
      // The one look from outside, whether data flows or not.
      lock.unlock();
      if (sink.Stopped()) end("Trasferimento interrotto su richiesta da " + url);
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (watch.TooSlow(static_cast<uint64_t>(elapsed.count()), response.body_size))
        broken(watch.Reason());
      lock.lock();
    }
  } catch (...) {
    if (!joined) abandon();
    throw;
  }
  worker.join();
  if (exchange->error != 0) Fail(url, exchange->error);
  if (!exchange->failure.empty())
    throw RunError(kErrTransfer, "Trasferimento non riuscito da " + url + ": " + exchange->failure);
  // WinINet ends a body that the server cut short as if it were complete:
  // the announced length tells.
  if (has_length && response.body_size < announced && response.status != kHttpNotModified)
    throw RunError(kErrTransfer, "Trasferimento interrotto da " + url + ": ricevuti " +
                                     std::to_string(response.body_size) + " byte di " +
                                     std::to_string(announced));
  return response;
}

}  // namespace qd
