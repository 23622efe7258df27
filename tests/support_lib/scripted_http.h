// A server in memory for the tests of what speaks HTTP through the Http
// interface: one resource, answered as a static server answers it, each
// answer open to a test's changes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/http.h"

namespace qd::testing {

// Serves `body` with its validators and Date. A conditional request whose
// If-None-Match is the ETag gets 304. A Range (the rest from a byte, the
// last bytes, spans) gets 206 while If-Range, when sent, still names the
// resource, else 200 and the whole; the rest from past the end gets 416.
// Several spans come in one multipart/byteranges answer, or the whole, or
// are ignored with every range, as `manner` says. Requests are counted from
// 0: `before` runs ahead of one (and may change the resource), `after` may
// change its answer, and `cut_after` ends its body after that many bytes
// with HttpCut, as a connection that failed.
class ScriptedHttp final : public Http {
 public:
  enum class Manner { kMultipart, kSingle, kIgnore };
  struct Answer {
    HttpHead head;
    std::string body;
  };

  std::string body;
  HttpValidators validators{"\"1\"", ""};
  std::string date;
  Manner manner = Manner::kMultipart;
  std::function<void(size_t index)> before;
  std::function<void(size_t index, Answer& answer)> after;
  std::map<size_t, size_t> cut_after;
  std::vector<HttpRequest> requests;

  HttpResponse Fetch(const HttpRequest& request, HttpSink& sink) override;

  // The text of the HttpCut a cut answer throws.
  static std::string CutText(const std::string& url);

 private:
  Answer Answered(const HttpRequest& request) const;
  Answer Parts(const std::vector<ByteSpan>& spans) const;
};

}  // namespace qd::testing
