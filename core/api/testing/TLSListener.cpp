/*
 * Accepts TCP connections on one background thread that runs the io_context, and starts a
 * server-side TLS handshake on each. The certificate is generated in memory for every listener.
 * Each accept handler starts the next accept, which keeps the loop supplied with work until the
 * destructor stops it. The connection counter is atomic because that thread writes it while tests
 * read it.
 */
#include "core/api/testing/TLSListener.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <stdexcept>
#include <thread>

namespace tw::testing {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// Puts a fresh P-256 key and a self-signed certificate for localhost into `context`.
void useSelfSignedCertificate(ssl::context& context) {
  const std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  const std::unique_ptr<X509, CertificateFree> certificate(X509_new());
  if (!key || !certificate) throw std::runtime_error("cannot make a test certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  // Valid from one hour ago until 24 hours ahead, so a slightly slow clock does not make it "not
  // yet valid".
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(certificate.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  X509_EXTENSION* names =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (!names) throw std::runtime_error("cannot make a test certificate");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(certificate.get(), names, -1);
  X509_EXTENSION_free(names);
  // Signing comes last because the signature covers all the fields set above. The context takes
  // its own references to certificate and key, so both smart pointers may release theirs on
  // return.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(context.native_handle(), certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.native_handle(), key.get()) != 1) {
    throw std::runtime_error("cannot make a test certificate");
  }
}

}  // namespace

struct TLSListener::Impl {
  asio::io_context ioc;
  ssl::context context{ssl::context::tls_server};
  // Port 0 lets the system choose a free one; port() reads it back from the acceptor.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::atomic<int> connections{0};
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++connections;
      // The handshake's handler holds the only lasting reference, so the stream lives until the
      // handshake ends and then closes the connection.
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), context);
      stream->async_handshake(ssl::stream_base::server,
                              [stream](boost::system::error_code) {});  // refused by the client
      accept();
    });
  }
};

TLSListener::TLSListener() : impl_(std::make_unique<Impl>()) {
  // The certificate must be in the context before a connection is accepted, and an accept must be
  // pending before run(), which returns at once when it has no work.
  useSelfSignedCertificate(impl_->context);
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TLSListener::~TLSListener() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t TLSListener::port() const { return impl_->acceptor.local_endpoint().port(); }

int TLSListener::connections() const { return impl_->connections.load(); }

}  // namespace tw::testing
