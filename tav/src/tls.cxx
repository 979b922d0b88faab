/*
 * Turns three environment values into one TLS context for the whole process, and puts TLS failures
 * into words for the log. The settings are loaded once, on first use, and end up plain, usable, or
 * broken with a one-line problem. Around a handshake, the helpers recognise a TLS record by its
 * first bytes, take the peer's name from its certificate and explain a failure. Refusals pass a
 * rate limiter with its own mutex before they reach the error handlers.
 */
#include "tls.hxx"

#include <tav/tav.hxx>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "server_core.hxx"

namespace tav {

namespace {

struct Setting {
  const char* name;
  std::string value;
};

std::string valueOf(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

// A file OpenSSL cannot open is said with the system's reason, which its own
// error queue words less plainly.
std::string unreadable(const Setting& setting) {
  // The file is opened only to see whether that works; its content is judged later, in build().
  std::ifstream file(setting.value);
  if (file) return {};
  return std::string(setting.name) + " " + setting.value + ": cannot read (" +
         std::strerror(errno) + ")";
}

// OpenSSL returns null for a code it has no text for, so the error category's own message is the
// fallback.
std::string openSslReason(const std::error_code& error) {
  const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
  return reason != nullptr ? std::string(reason) : error.message();
}

// Goes by OpenSSL's wording. The second test is needed for texts like "tlsv1 alert unknown ca",
// which do not contain "certificate".
bool aboutCertificate(const std::string& reason) {
  return reason.find("certificate") != std::string::npos ||
         reason.find("unknown ca") != std::string::npos;
}

}  // namespace

// Never destroyed, and OpenSSL is told not to clean up at exit: the network
// thread may still end TLS connections while the process's static objects
// go, and each needs the context and the library.
TlsSettings& TlsSettings::process() {
  // The initializer of a function's static runs once even when several threads arrive together, so
  // later changes to the environment have no effect.
  static TlsSettings* settings = [] {
    // Comes before load(), because creating a context there would initialise the library with its
    // default cleanup at exit.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return load(std::getenv("TAV_TLS_CERT"), std::getenv("TAV_TLS_KEY"), std::getenv("TAV_TLS_CA"))
        .release();
  }();
  return *settings;
}

// The result starts as Plain. One value set is enough to make it Broken, and only a successful
// build() turns that into Tls, so an early return after that point leaves Broken with its reason
// in problem_. An empty value counts as not set.
std::unique_ptr<TlsSettings> TlsSettings::load(const char* cert, const char* key, const char* ca) {
  std::unique_ptr<TlsSettings> settings(new TlsSettings());
  const Setting all[] = {
      {"TAV_TLS_CERT", valueOf(cert)}, {"TAV_TLS_KEY", valueOf(key)}, {"TAV_TLS_CA", valueOf(ca)}};
  std::string set, unset;
  for (const Setting& setting : all) {
    // With only the certificate and key given, set becomes "TAV_TLS_CERT, TAV_TLS_KEY" and unset
    // becomes "TAV_TLS_CA"; both go into the message below.
    std::string& list = setting.value.empty() ? unset : set;
    list += (list.empty() ? "" : ", ") + std::string(setting.name);
  }
  if (set.empty()) return settings;
  settings->mode_ = Mode::Broken;
  if (!unset.empty()) {
    settings->problem_ = "TLS settings: " + set + " set but " + unset +
                         " not (all three of TAV_TLS_CERT, TAV_TLS_KEY, TAV_TLS_CA or none)";
    return settings;
  }
  for (const Setting& setting : all) {
    std::string problem = unreadable(setting);
    if (!problem.empty()) {
      settings->problem_ = "TLS settings: " + problem;
      return settings;
    }
  }
  if (settings->build(all[0].value, all[1].value, all[2].value)) settings->mode_ = Mode::Tls;
  return settings;
}

// Stops at the first failure with problem_ filled in. The certificate is loaded before the key
// because the key is compared with the certificate already in the context.
bool TlsSettings::build(const std::string& cert, const std::string& key, const std::string& ca) {
  context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls);
  SSL_CTX* native = context_->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // Links live long and are not resumed: no session tickets to send.
  SSL_CTX_set_num_tickets(native, 0);
  std::error_code error;
  // Captures error by reference, so it words whatever the latest load left there.
  auto failed = [&](const char* setting, const std::string& file) {
    problem_ = std::string("TLS settings: ") + setting + " " + file + ": " + openSslReason(error);
    return false;
  };
  context_->use_certificate_chain_file(cert, error);
  if (error) return failed("TAV_TLS_CERT", cert);
  context_->use_private_key_file(key, asio::ssl::context::pem, error);
  // OpenSSL checks the key against the certificate as it loads it.
  if ((error &&
       ERR_GET_REASON(static_cast<unsigned long>(error.value())) == X509_R_KEY_VALUES_MISMATCH) ||
      (!error && SSL_CTX_check_private_key(native) != 1)) {
    // Reached in two ways: loading the key fails with the mismatch code, or it succeeds and the
    // explicit check fails. Other load errors fall through to the next test.
    problem_ = "TLS settings: TAV_TLS_KEY " + key + " is not the key of TAV_TLS_CERT " + cert;
    return false;
  }
  if (error) return failed("TAV_TLS_KEY", key);
  context_->load_verify_file(ca, error);
  if (error) return failed("TAV_TLS_CA", ca);
  // verify_peer alone would let a server accept a client that sends no certificate; the second
  // flag makes that fail the handshake.
  context_->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  return true;
}

// The certificate, its subject and the entry's data are borrowed from the connection and must not
// be freed here. Only the UTF-8 copy is owned, and it is freed once name holds its bytes.
std::string peerCommonName(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return {};
  X509_NAME* subject = X509_get_subject_name(cert);
  // Searching from -1 starts at the first entry, so of several common names the first one counts.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int size = ASN1_STRING_to_UTF8(&utf8, data);
  if (size < 0) return {};
  // The explicit size keeps a zero byte inside the name from cutting it short.
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  return name;
}

// The order of the tests matters. A closed connection comes first, then this side's own verdict on
// the certificate, which says more than the library's general verification error. System errors
// keep their own message, and only what remains is worded from OpenSSL's reason.
std::string tlsFailure(SSL* ssl, const std::error_code& error) {
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
      error == asio::error::connection_reset)
    return "the peer closed the link in the handshake (a plain peer, or one that refused this "
           "side's certificate)";
  long verdict = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verdict != X509_V_OK)
    return std::string("the peer's certificate is refused: ") +
           X509_verify_cert_error_string(verdict);
  if (error.category() != asio::error::get_ssl_category()) return error.message();
  std::string reason = openSslReason(error);
  if (aboutCertificate(reason)) return "the peer refused this side's certificate (" + reason + ")";
  return "handshake failed: " + reason;
}

bool isTlsRefusal(const std::string& reason) { return reason.starts_with(kTlsRefused); }

// The bytes 16 03 01 (hex) pass, while 16 03 00 do not. Fewer than three bytes give false, which
// then means only that it is too early to tell.
bool looksLikeTls(const unsigned char* data, std::size_t size) {
  constexpr unsigned char kAlert = 0x15, kHandshake = 0x16, kMajor = 3, kLastMinor = 4;
  return size >= 3 && (data[0] == kAlert || data[0] == kHandshake) && data[1] == kMajor &&
         data[2] >= 1 && data[2] <= kLastMinor;
}

namespace {

// A suppressed repeat does not move the stored time. A peer that fails every second for the same
// reason is therefore reported at 0 s, 10 s and 20 s, not just once.
bool firstTlsReport(const std::string& peer, const std::string& reason) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kQuiet = std::chrono::seconds(10);
  constexpr std::size_t kKept = 1024;  // pairs remembered; older ones go first
  static std::mutex mu;
  static std::map<std::string, Clock::time_point> last;
  std::lock_guard<std::mutex> g(mu);
  auto now = Clock::now();
  // Expired pairs go first. If 1024 recent ones remain, the whole map is dropped: memory stays
  // bounded, at the price of repeating some lines early.
  if (last.size() >= kKept)
    std::erase_if(last, [&](const auto& entry) { return now - entry.second >= kQuiet; });
  if (last.size() >= kKept) last.clear();
  // try_emplace leaves an existing time alone, so the next test compares with the last report
  // made.
  auto [entry, added] = last.try_emplace(peer + "\n" + reason, now);
  if (!added && now - entry->second < kQuiet) return false;
  entry->second = now;
  return true;
}

}  // namespace

void reportTlsRefusal(const std::string& peer, const asio::ip::address& address,
                      const std::string& reason, bool ownLink) {
  if (!firstTlsReport(ownLink ? peer : address.to_string(), reason)) return;
  serverCore().reportLimited(ownLink ? TAV_ERROR : TAV_WARNING, TAV_ERR_TLS,
                             peer + ": " + reason + "; connection closed");
}

}  // namespace tav

// Either of these two calls may be the first use of the settings, and then it reads the
// environment and the files.
std::string tav_tls_problem() { return tav::TlsSettings::process().problem(); }
int tav_tls_enabled() { return tav::TlsSettings::process().secure() ? 1 : 0; }
