// The process's TLS settings: TAV_TLS_CERT, TAV_TLS_KEY and TAV_TLS_CA (PEM
// files). None set: every link is plain. All three set and usable: every
// link made or accepted is TLS 1.3 with a certificate on both sides, signed by
// that CA. Anything else is a problem in one line, and the process links
// nothing rather than fall back to plain links.
#ifndef TAV_SRC_TLS_HXX
#define TAV_SRC_TLS_HXX

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <string>
#include <system_error>

namespace tav {

class TlsSettings {
 public:
  enum class Mode { Plain, Tls, Broken };

  // The settings of this process, read from the environment on first use.
  static TlsSettings& process();
  // From the three values (nullptr or "" for one not set).
  static std::unique_ptr<TlsSettings> load(const char* cert, const char* key, const char* ca);

  Mode mode() const { return mode_; }
  bool secure() const { return mode_ == Mode::Tls; }
  // Why the settings cannot be used (Broken), "" otherwise.
  const std::string& problem() const { return problem_; }
  // One context for both roles; Tls only.
  asio::ssl::context& context() { return *context_; }

 private:
  TlsSettings() = default;
  bool build(const std::string& cert, const std::string& key, const std::string& ca);

  Mode mode_ = Mode::Plain;
  std::string problem_;
  std::unique_ptr<asio::ssl::context> context_;
};

// The subject common name of the peer's certificate ("" without one).
std::string peerCommonName(SSL* ssl);

// Why a handshake (or a read on a TLS link) failed, in words for a log line:
// the certificate check's verdict when it failed here, else the library's.
std::string tlsFailure(SSL* ssl, const std::error_code& error);

// The first bytes of a connection that carry a TLS record (a handshake or
// an alert), where a plain peer sends a frame header.
bool looksLikeTls(const unsigned char* data, std::size_t size);

// Every reason a connection ends with for TLS starts with kTlsRefused, so
// that a link refused so is told from one that was up and got lost.
inline constexpr const char* kTlsRefused = "TLS refused: ";
bool isTlsRefusal(const std::string& reason);

// Says that the link with peer ("address:port") was refused for reason:
// through the error handlers (TAV_ERR_TLS; TAV_ERROR for a link this process
// made, which it cannot use, TAV_WARNING for one it accepted), which print
// it by default. Once in 10 s per peer address (for an accepted link; its
// port changes with every try) or peer (for an own link) and reason, and
// then within the handlers' limit per code, so that a peer trying again and
// again, or this process retrying its link, does not repeat the line.
void reportTlsRefusal(const std::string& peer, const asio::ip::address& address,
                      const std::string& reason, bool ownLink);

}  // namespace tav

#endif
