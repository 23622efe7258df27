/*
 * Runs CurlHttp against a loopback server that serves a temporary directory holding two files,
 * plus routes for statuses, redirects and slow, stalled, cut and endless bodies. The directory and
 * the server are made once for the suite and shared by every test. CollectSink gathers what a
 * transfer delivers, and FailureOf turns a Get that must fail into its RunError. The tests check
 * statuses and bodies, the error number of transport failures and whether each is an HttpCut, the
 * limits and their reasons, errors thrown by a sink, proxy variables, HTTPS trust and redirects,
 * and conditional requests.
 */
#include "platform/posix/curl_http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/run_error.h"
#include "support_lib/http_server.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::ClosedLoopbackPort;
using testing::LoopbackHttpServer;
using testing::TempDir;
using testing::WriteFile;

// Keeps the whole body, the size of every piece and every announced size, in arrival order;
// Stopped never asks to stop, so only the transfer's own rules end it.
class CollectSink final : public HttpSink {
 public:
  std::string body;
  std::vector<size_t> pieces;
  std::vector<uint64_t> announced;
  void Announced(uint64_t size) override { announced.push_back(size); }
  void Write(const char* data, size_t size) override {
    body.append(data, size);
    pieces.push_back(size);
  }
  bool Stopped() override { return false; }
};

// Each byte follows from its offset, so any received body can be checked against a fresh Pattern
// of the same size.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return bytes;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Remembers whether the variable existed, since restoring an empty value and removing the
    // variable are different states.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  // name_ is kept only as a pointer, so the name passed in must outlive this object, as a string
  // literal does.
  ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class CurlHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback never goes through a proxy the machine may have set.
    setenv("no_proxy", "127.0.0.1", 1);
    tmp_ = new TempDir;
    WriteFile(tmp_->Sub("small.bin"), Pattern(10000));
    // 4 << 20 makes big.bin 4,194,304 bytes, four times the 1 MiB caps used below.
    WriteFile(tmp_->Sub("big.bin"), Pattern(4 << 20));
    server_ = new LoopbackHttpServer(tmp_->Path());
  }
  static void TearDownTestSuite() {
    // The server goes first, before the directory it serves from.
    delete server_;
    delete tmp_;
  }

  // The RunError of a failing Get, or a test failure when it succeeds.
  // The failure of a transfer of `url`; `cut`, when given, tells whether
  // it was a failure of the connection (HttpCut).
  static RunError FailureOf(Http& http, const std::string& url, bool* cut = nullptr) {
    CollectSink sink;
    try {
      HttpResponse response = http.Get(url, sink);
      ADD_FAILURE() << url << " answered " << response.status << " instead of failing";
    } catch (const RunError& error) {
      // Checked before returning, because the RunError returned by value is a sliced copy that is
      // no longer an HttpCut.
      if (cut) *cut = dynamic_cast<const HttpCut*>(&error) != nullptr;
      return error;
    }
    // Reached only when Get returned normally; the failure has already been recorded above.
    return RunError(0, "none");
  }

  static TempDir* tmp_;
  static LoopbackHttpServer* server_;
};

TempDir* CurlHttpTest::tmp_ = nullptr;
LoopbackHttpServer* CurlHttpTest::server_ = nullptr;

TEST_F(CurlHttpTest, ReportsStatusAndStreamsTheBodyOfEveryResponse) {
  struct Case {
    std::string route;
    int status;
    std::string body;
  } cases[] = {
      {"/small.bin", 200, Pattern(10000)},
      {"/SMALL.BIN", 404, "not found\n"},
      {"/status/404", 404, "status 404\n"},
      {"/status/500", 500, "status 500\n"},
      {"/empty", 200, ""},
      // Redirects are followed to the final response.
      {"/redirect?to=/small.bin", 200, Pattern(10000)},
      {"/redirect?to=/redirect%3Fto%3D/status/404", 404, "status 404\n"},
      // A slow body is still a whole body.
      {"/slow/small.bin?delay=2", 200, Pattern(10000)},
  };
  CurlHttp http;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    CollectSink sink;
    // body_size must equal the bytes the sink received, 0 for /empty; the second redirect case
    // percent-encodes its inner query so the nested target arrives as a single parameter.
    HttpResponse response = http.Get(server_->Url(c.route), sink);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body_size, c.body.size());
    // Compared with == so that a mismatch prints the byte count instead of the data.
    EXPECT_TRUE(sink.body == c.body) << sink.body.size() << " bytes received";
  }
}

TEST_F(CurlHttpTest, LargeBodyArrivesInBoundedPieces) {
  CurlHttp http;
  CollectSink sink;
  HttpResponse response = http.Get(server_->Url("/big.bin"), sink);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(sink.body == Pattern(4 << 20));
  // For 4 MiB, more than four writes and none above 1 MiB: the body comes neither whole nor in a
  // few huge blocks.
  EXPECT_GT(sink.pieces.size(), 4u);
  EXPECT_LE(*std::max_element(sink.pieces.begin(), sink.pieces.end()), size_t{1} << 20);
}

TEST_F(CurlHttpTest, TransportFailuresThrowTransferError) {
  // A loopback port where nothing listens, as the first case's label says.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  // (what, address, a failure of the connection that trying again may mend)
  struct Case {
    std::string what;
    std::string url;
    bool cut;
  } cases[] = {
      {"nothing listening", closed + "/trvcont/VUVidedi.zip", true},
      {"connection cut in the middle of the body", server_->Url("/cut/big.bin"), true},
      {"malformed URL", "http://", false},
      // Taken for a host name that does not resolve.
      {"not a URL", "VUVidedi.zip", true},
      {"file scheme refused", "file://" + tmp_->Sub("small.bin"), false},
      {"ftp scheme refused", "ftp://127.0.0.1/VUVidedi.zip", false},
      {"redirect to a refused scheme", server_->Url("/redirect?to=file:///etc/hostname"), false},
  };
  CurlHttp http;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool cut = false;
    RunError error = FailureOf(http, c.url, &cut);
    // Every transport failure carries the one number kErrTransfer; only the HttpCut type separates
    // connection failures from the rest.
    EXPECT_EQ(error.Number(), kErrTransfer) << error.Describe();
    EXPECT_EQ(cut, c.cut) << error.Describe();
  }
}

// The limits of every transfer, made small: each stops the transfer with
// its own cause, before the sink gets more than the cap.
TEST_F(CurlHttpTest, LimitsStopATransferAndSayWhy) {
  CurlHttpOptions options;
  options.limits.low_speed_bytes = 100000;
  options.limits.low_speed_seconds = 1;
  // 1 << 20 is 1,048,576: big.bin announces 4,194,304 and is refused on that announcement, while
  // /endless is stopped by the count of content actually received.
  options.limits.max_body_bytes = 1 << 20;
  struct Case {
    std::string route;
    std::string reason;
  } cases[] = {
      {"/stall/small.bin?seconds=30", "meno di 100000 byte al secondo per 1 secondi"},
      {"/dribble?length=500000&rate=2", "meno di 100000 byte al secondo per 1 secondi"},
      {"/big.bin", "il server annuncia 4194304 byte, oltre il limite di 1048576 byte"},
      {"/endless", "il contenuto supera il limite di 1048576 byte"},
  };
  CurlHttp http(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    CollectSink sink;
    try {
      http.Get(server_->Url(c.route), sink);
      ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
      EXPECT_EQ(error.Number(), kErrTransfer);
      // The description joins a fixed prefix, the URL and the reason, with ": " before the reason.
      EXPECT_EQ(error.Description(), "Trasferimento non riuscito da " + server_->Url(c.route) +
                                         ": " + c.reason);
      // A broken limit is no failure of the connection: nothing to go on with.
      EXPECT_EQ(dynamic_cast<const HttpCut*>(&error), nullptr);
    }
    // Outside the try, so every case proves that the sink never held more than max_body_bytes.
    EXPECT_LE(sink.body.size(), options.limits.max_body_bytes);
  }
}

TEST_F(CurlHttpTest, SinkErrorsReachTheCallerUnchanged) {
  class FullDisk final : public HttpSink {
   public:
    void Announced(uint64_t) override {}
    // Thrown from within the transfer; the test shows it reaches the caller with its own number
    // and text rather than being turned into kErrTransfer.
    void Write(const char*, size_t) override { throw RunError(kErrDeviceIo, "disk full"); }
    bool Stopped() override { return false; }
  } sink;
  CurlHttp http;
  try {
    http.Get(server_->Url("/big.bin"), sink);
    ADD_FAILURE() << "no error";
  } catch (const RunError& error) {
    EXPECT_EQ(error.Number(), kErrDeviceIo) << error.Describe();
    EXPECT_EQ(error.Description(), "disk full");
  }
}

TEST_F(CurlHttpTest, ProxyEnvironmentIsHonoured) {
  // "localhost" is not in no_proxy, so it goes through the (dead) proxy.
  const std::string url = "http://localhost:" + std::to_string(server_->Port()) + "/small.bin";
  CurlHttp http;
  {
    CollectSink sink;
    // A direct request first, so the later failure can only come from the proxy setting.
    ASSERT_EQ(http.Get(url, sink).status, 200);
  }
  // Set after `http` was built, so the Get below fails only if the same object reads the proxy
  // variables when it makes a request.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()));
  RunError error = FailureOf(http, url);
  EXPECT_EQ(error.Number(), kErrTransfer) << error.Describe();
}

// HTTPS with a certificate made for 127.0.0.1: refused while its authority
// is unknown, accepted once it is trusted.
TEST_F(CurlHttpTest, HttpsIsAcceptedAndItsCertificateVerified) {
  const std::string cert = tmp_->Sub("cert.pem"), key = tmp_->Sub("key.pem");
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key +
      "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  LoopbackHttpServer https(tmp_->Path(), cert, key);
  const std::string url = https.Url("/small.bin");
  // rfind at position 0 is a prefix test.
  ASSERT_EQ(url.rfind("https://", 0), 0u);

  CurlHttp system_store;
  // Without ca_file, the self-signed certificate is refused.
  RunError error = FailureOf(system_store, url);
  EXPECT_EQ(error.Number(), kErrTransfer) << error.Describe();

  CurlHttpOptions options;
  options.ca_file = cert;
  // ca_file makes the generated certificate its own trusted authority.
  CurlHttp trusting(options);
  CollectSink sink;
  HttpResponse response = trusting.Get(url, sink);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(sink.body == Pattern(10000));

  // Redirects stay on https; from plain http they may go either way.
  CollectSink same;
  EXPECT_EQ(trusting.Get(https.Url("/redirect?to=/small.bin"), same).status, 200);
  const std::string down = https.Url("/redirect?to=" + server_->Url("/small.bin"));
  // A redirect from https down to plain http is refused, and the description must say https.
  RunError error2 = FailureOf(trusting, down);
  EXPECT_EQ(error2.Number(), kErrTransfer) << error2.Describe();
  EXPECT_NE(error2.Description().find("https"), std::string::npos) << error2.Describe();
  CollectSink up;
  // The other way, from http up to https, is followed to the body.
  EXPECT_EQ(trusting.Get(server_->Url("/redirect?to=" + https.Url("/small.bin")), up).status, 200);
  EXPECT_TRUE(up.body == Pattern(10000));
}

// The validators come back from the final response, and conditions built
// from them get a 304 with no body while the resource is unchanged.
TEST_F(CurlHttpTest, ConditionalRequestsAndValidators) {
  CurlHttp http;
  CollectSink first;
  const HttpResponse full = http.Get(server_->Url("/small.bin"), first);
  ASSERT_EQ(full.status, 200);
  ASSERT_FALSE(full.validators.etag.empty());
  ASSERT_FALSE(full.validators.last_modified.empty());
  HttpValidators through_redirect =
      http.Get(server_->Url("/redirect?to=/small.bin"), first).validators;
  EXPECT_EQ(through_redirect.etag, full.validators.etag);

  struct Case {
    std::string what;
    std::string route;
    HttpValidators conditions;
    int status;
    HttpValidators answered;
  } cases[] = {
      {"both, unchanged", "/small.bin", full.validators, 304, full.validators},
      {"ETag alone", "/small.bin", {full.validators.etag, ""}, 304, full.validators},
      {"date alone", "/small.bin?validators=last-modified", {"", full.validators.last_modified},
       304, {"", full.validators.last_modified}},
      {"another ETag", "/small.bin", {"\"altro\"", full.validators.last_modified}, 200,
       full.validators},
      {"an older date", "/small.bin?validators=last-modified",
       {"", "Mon, 01 Jan 2001 00:00:00 GMT"}, 200, {"", full.validators.last_modified}},
      {"a server without validators", "/small.bin?validators=none", full.validators, 200, {}},
      {"through a redirect", "/redirect?to=/small.bin", full.validators, 304, full.validators},
  };
  // The ?validators= query makes the server send only the named validator or none; a 304 brings no
  // body, so body_size is 0 there and 10000 on a 200.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CollectSink sink;
    HttpResponse response = http.Get(server_->Url(c.route), sink, c.conditions);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body_size, c.status == 200 ? 10000u : 0u);
    EXPECT_EQ(sink.body.size(), response.body_size);
    EXPECT_EQ(response.validators.etag, c.answered.etag);
    EXPECT_EQ(response.validators.last_modified, c.answered.last_modified);
  }
}

}  // namespace
}  // namespace qd
