#include "platform/win32/win32_http.h"

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/run_error.h"
#include "platform/win32/win32_text.h"

namespace qd {
namespace {

using win32::Widen;

class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  ~InternetHandle() { Close(); }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset(HINTERNET handle) {
    Close();
    handle_ = handle;
  }
  // Once only, whichever thread comes first.
  void Close() {
    HINTERNET handle = handle_.exchange(nullptr);
    if (handle != nullptr) InternetCloseHandle(handle);
  }

 private:
  std::atomic<HINTERNET> handle_;
};

// How often the sink is asked whether to stop while a call blocks.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// Asks the sink, on a thread of its own, whether to stop, and then closes
// the request and the session: a WinINet call blocked on one of them
// returns with an error at once.
class StopWatch {
 public:
  // Both handles outlive the watch; the request may be opened later.
  StopWatch(HttpSink& sink, InternetHandle& session, InternetHandle& request)
      : sink_(sink), session_(session), request_(request), thread_([this] { Run(); }) {}
  ~StopWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  bool Fired() const { return fired_.load(); }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, kStopCheck);
      if (done_) return;
      if (sink_.Stopped()) {
        fired_ = true;
        request_.Close();
        session_.Close();
        return;
      }
    }
  }

  HttpSink& sink_;
  InternetHandle& session_;
  InternetHandle& request_;
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: starts once everything it uses is built
};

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

}  // namespace

HttpResponse Win32Http::Get(const std::string& url, HttpSink& sink,
                            const HttpValidators& if_changed) {
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://"))
    throw RunError(kErrTransfer, "Indirizzo non supportato: " + url);

  InternetHandle session(
      InternetOpenW(L"qdLuLir", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!session) Fail(url, GetLastError());
  DWORD connect_timeout = options_.connect_timeout_ms;
  DWORD receive_timeout = options_.receive_timeout_ms;
  InternetSetOptionW(session.Get(), INTERNET_OPTION_CONNECT_TIMEOUT, &connect_timeout,
                     sizeof connect_timeout);
  InternetSetOptionW(session.Get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &receive_timeout,
                     sizeof receive_timeout);
  InternetHandle request(nullptr);
  StopWatch watch(sink, session, request);
  auto stopped = [&]() {
    if (watch.Fired() || sink.Stopped())
      throw RunError(kErrTransfer, "Trasferimento interrotto su richiesta da " + url);
  };

  // Always from the server, never from the cache or into it; no dialogs.
  // With nothing cached and nothing written there, a 304 to the tool's own
  // conditions reaches it as a 304: WinINet has no copy to answer with.
  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_CACHE_WRITE |
                INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES;
  const std::wstring conditions = Conditions(if_changed);
  request.Reset(InternetOpenUrlW(
      session.Get(), Widen(url).c_str(), conditions.empty() ? nullptr : conditions.c_str(),
      conditions.empty() ? 0 : static_cast<DWORD>(-1L), flags, 0));
  if (!request) {
    stopped();
    Fail(url, GetLastError());
  }
  stopped();

  DWORD status = 0;
  if (!QueryNumber(request.Get(), HTTP_QUERY_STATUS_CODE, status))
    throw RunError(kErrTransfer, "Risposta senza stato da " + url);
  DWORD announced = 0;
  bool has_length = QueryNumber(request.Get(), HTTP_QUERY_CONTENT_LENGTH, announced);
  if (has_length) sink.Announced(announced);

  HttpResponse response;
  response.status = static_cast<int>(status);
  response.validators.etag = QueryText(request.Get(), HTTP_QUERY_ETAG);
  response.validators.last_modified = QueryText(request.Get(), HTTP_QUERY_LAST_MODIFIED);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    DWORD got = 0;
    stopped();
    if (!InternetReadFile(request.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      stopped();
      Fail(url, GetLastError());
    }
    if (got == 0) {
      stopped();  // a closed handle may read as the end of the body
      break;
    }
    sink.Write(buffer.data(), got);
    response.body_size += got;
  }
  // WinINet ends a body that the server cut short as if it were complete:
  // the announced length tells.
  if (has_length && response.body_size < announced && status != kHttpNotModified)
    throw RunError(kErrTransfer, "Trasferimento interrotto da " + url + ": ricevuti " +
                                     std::to_string(response.body_size) + " byte di " +
                                     std::to_string(announced));
  return response;
}

}  // namespace qd
