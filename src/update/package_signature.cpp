#include "update/package_signature.h"

#include "platform/run_error.h"

namespace qd {
namespace {

// Collects a small body; a body that grows past the bound aborts the transfer.
class BoundedSink final : public HttpSink {
 public:
  struct TooLarge {};
  void Announced(uint64_t) override {}
  void Write(const char* data, size_t size) override {
    if (size > kMaxSignatureFile - body.size()) throw TooLarge{};
    body.append(data, size);
  }
  bool Stopped() override { return false; }
  std::string body;
};

}  // namespace

std::optional<std::string> PackageSignature::Failure(const std::string& package_url,
                                                     SignatureCheck* check) {
  if (!check) return Describe(SignatureVerdict::kUnreadableKey);
  BoundedSink sink;
  try {
    HttpResponse response = http_.Get(package_url + kSuffissoFirma, sink);
    if (response.status < 200 || response.status > 299)
      return "firma assente sul server (HTTP " + std::to_string(response.status) + ")";
  } catch (const BoundedSink::TooLarge&) {
    return "file della firma troppo grande (oltre " + std::to_string(kMaxSignatureFile) +
           " byte)";
  } catch (const RunError& error) {
    return "firma non scaricata (" + error.Description() + ")";
  }
  SignatureVerdict verdict = check->Finish(sink.body);
  if (verdict == SignatureVerdict::kValid) return std::nullopt;
  std::string cause = Describe(verdict);
  if (verdict == SignatureVerdict::kMalformedSignature)
    cause += " (" + std::to_string(sink.body.size()) + " byte)";
  return cause;
}

}  // namespace qd
