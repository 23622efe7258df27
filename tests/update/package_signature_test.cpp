#include "update/package_signature.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/posix/curl_http.h"
#include "platform/posix/posix_signatures.h"
#include "support_lib/http_server.h"
#include "support_lib/temp_dir.h"

namespace qd {
namespace {

using testing::LoopbackHttpServer;
using testing::TempDir;
using testing::WriteFile;

// Keeps what it is fed; Update throws from the piece `fail_at` on, Finish
// gives `verdict`.
class RecordingCheck final : public SignatureCheck {
 public:
  void Update(const char* data, size_t size) override {
    if (updates++ >= fail_at) throw std::runtime_error("hash failed");
    fed.append(data, size);
  }
  SignatureVerdict Finish(const std::string& signature) override {
    finished_with = signature;
    return verdict;
  }
  std::string fed;
  size_t updates = 0;
  size_t fail_at = SIZE_MAX;
  SignatureVerdict verdict = SignatureVerdict::kValid;
  std::string finished_with;
};

// More pieces than the queue holds, of every size: each is hashed, whole and
// in order, and the buffers handed back are empty for the next piece.
TEST(BackgroundCheckTest, EveryPieceIsHashedInOrder) {
  RecordingCheck check;
  std::string expected;
  {
    BackgroundCheck background(check);
    std::string buffer;
    for (int i = 0; i < 200; ++i) {
      buffer.assign(static_cast<size_t>(i % 17), static_cast<char>('a' + i % 26));
      buffer += std::to_string(i);
      expected += buffer;
      buffer = background.Pass(std::move(buffer));
      EXPECT_TRUE(buffer.empty());
    }
    background.Wait();
    EXPECT_EQ(check.fed, expected);  // all of it, before Wait returned
  }
  EXPECT_EQ(check.updates, 200u);
}

// A hash that fails reaches the writer, at its next Pass or at Wait.
TEST(BackgroundCheckTest, AFailureOfTheHashReachesTheWriter) {
  for (size_t fail_at : {size_t{0}, size_t{3}, size_t{9}}) {
    SCOPED_TRACE(fail_at);
    RecordingCheck check;
    check.fail_at = fail_at;
    BackgroundCheck background(check);
    bool thrown = false;
    try {
      for (int i = 0; i < 10; ++i) background.Pass("piece");
      background.Wait();
    } catch (const std::runtime_error& error) {
      thrown = true;
      EXPECT_STREQ(error.what(), "hash failed");
    }
    EXPECT_TRUE(thrown);
  }
}

// Dropped while pieces are still queued (the writer gave up): the thread
// ends, the pieces it had are still handed to the check, nothing hangs.
TEST(BackgroundCheckTest, DroppedWithPiecesQueued) {
  RecordingCheck check;
  {
    BackgroundCheck background(check);
    for (int i = 0; i < 4; ++i) background.Pass(std::string(1000, 'x'));
  }
  EXPECT_EQ(check.fed, std::string(4000, 'x'));
}

TEST(PackageSignatureTest, TheVerdictBecomesTheCause) {
  const struct {
    SignatureVerdict verdict;
    std::optional<std::string> cause;
  } cases[] = {
      {SignatureVerdict::kValid, std::nullopt},
      {SignatureVerdict::kMismatch, "firma non corrispondente al pacchetto"},
      {SignatureVerdict::kMalformedSignature, "firma illeggibile (3 byte)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.verdict));
    RecordingCheck check;
    check.verdict = c.verdict;
    EXPECT_EQ(PackageSignature::Verify(&check, "sig"), c.cause);
    EXPECT_EQ(check.finished_with, "sig");
  }
  // No check: the key the build carries could not be read.
  EXPECT_EQ(PackageSignature::Verify(nullptr, "sig"), "chiave pubblica illeggibile");
}

// The ".sig" beside the package, from a real server: what it holds, or why
// there is none the check can take.
class SignatureFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = new TempDir();
    WriteFile(served_->Sub("p.zip.sig"), "0E\x02\x21signature");
    WriteFile(served_->Sub("edge.zip.sig"), std::string(kMaxSignatureFile, 's'));
    WriteFile(served_->Sub("big.zip.sig"), std::string(kMaxSignatureFile + 1, 's'));
    server_ = new LoopbackHttpServer(served_->Path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete served_;
  }
  static TempDir* served_;
  static LoopbackHttpServer* server_;
  CurlHttp http_;
  PosixSignatures signatures_;
  PackageSignature signature_{http_, signatures_, ""};
  ExitRequest exit_;
};
TempDir* SignatureFetchTest::served_ = nullptr;
LoopbackHttpServer* SignatureFetchTest::server_ = nullptr;

TEST_F(SignatureFetchTest, TheSignatureFileOrWhyThereIsNone) {
  const struct {
    const char* package;
    std::optional<std::string> failure;
    std::string signature;
  } cases[] = {
      {"/p.zip", std::nullopt, "0E\x02\x21signature"},
      {"/edge.zip", std::nullopt, std::string(kMaxSignatureFile, 's')},
      {"/big.zip", "file della firma troppo grande (oltre 1024 byte)", ""},
      {"/missing.zip", "firma assente sul server (HTTP 404)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    std::string signature = "untouched";
    EXPECT_EQ(signature_.Fetch(server_->Url(c.package), signature, exit_), c.failure);
    EXPECT_EQ(signature, c.failure ? "untouched" : c.signature);
  }
  std::string signature;
  const std::optional<std::string> refused = signature_.Fetch(
      "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) + "/p.zip", signature,
      exit_);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rfind("firma non scaricata (", 0), 0u) << *refused;
}

// Without a check nothing is fetched: the cause is the key.
TEST_F(SignatureFetchTest, WithoutACheckTheKeyIsTheCause) {
  EXPECT_EQ(signature_.Failure(server_->Url("/p.zip"), nullptr, exit_),
            "chiave pubblica illeggibile");
  RecordingCheck check;
  check.verdict = SignatureVerdict::kMismatch;
  EXPECT_EQ(signature_.Failure(server_->Url("/p.zip"), &check, exit_),
            "firma non corrispondente al pacchetto");
  EXPECT_EQ(check.finished_with, "0E\x02\x21signature");
}

}  // namespace
}  // namespace qd
