#include "support/tls_front.h"

#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error("TLS front: " + what + ": " + reason);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext)
    fail(std::string("extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 key and a certificate signed by it, valid from an hour ago for a day, for the
// address and for "localhost".
std::pair<EVP_PKEY*, X509*> make_certificate(const std::string& address) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key)
    fail("key");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Velmora tests"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert, NID_ext_key_usage, "serverAuth");
  add_extension(cert, NID_subject_key_identifier, "hash");
  add_extension(cert, NID_authority_key_identifier, "keyid:always");
  std::string names = "IP:" + address + ",DNS:localhost";
  add_extension(cert, NID_subject_alt_name, names.c_str());
  if (X509_sign(cert, key, EVP_sha256()) == 0)
    fail("sign");
  return {key, cert};
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct TlsFront::Impl {
  std::string address;
  std::uint16_t backend_port = 0;
  LoopbackListener listener;
  SSL_CTX* ctx = nullptr;
  std::filesystem::path dir;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  std::thread acceptor;

  Impl(std::uint16_t backend, std::string addr)
      : address(std::move(addr)),
        backend_port(backend),
        listener("TLS front", ListenerOptions{.address = address}) {
    auto [key, cert] = make_certificate(address);
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      fail("context");
    char pattern[] = "/tmp/velmora-tls.XXXXXX";
    if (!::mkdtemp(pattern))
      throw std::runtime_error("TLS front: no temporary folder");
    dir = pattern;
    FILE* out = std::fopen((dir / "ca.pem").c_str(), "w");
    if (!out || PEM_write_X509(out, cert) != 1)
      fail("write the certificate");
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    acceptor = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    stopping = true;
    ::shutdown(listener.fd(), SHUT_RDWR);
    acceptor.join();
    {
      std::lock_guard lock(mutex);
      for (int fd : open_fds)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers)
      t.join();
    SSL_CTX_free(ctx);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void accept_loop() {
    while (!stopping) {
      int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  int connect_backend() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(backend_port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void serve(int client) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    int backend = -1;
    if (SSL_accept(ssl) == 1)
      backend = connect_backend();
    if (backend >= 0) {
      {
        std::lock_guard lock(mutex);
        open_fds.insert(backend);
      }
      pump(ssl, client, backend);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    std::lock_guard lock(mutex);
    for (int fd : {client, backend}) {
      if (fd >= 0) {
        open_fds.erase(fd);
        ::close(fd);
      }
    }
  }

  void pump(SSL* ssl, int client, int backend) {
    char buffer[16384];
    while (!stopping) {
      if (SSL_pending(ssl) == 0) {
        pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
        int ready = ::poll(fds, 2, 200);
        if (ready < 0 && errno != EINTR)
          return;
        if (ready <= 0)
          continue;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::read(backend, buffer, sizeof buffer);
          if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) != n)
            return;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
      }
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0)
        return;
      if (!write_all(backend, buffer, static_cast<std::size_t>(n)))
        return;
    }
  }
};

TlsFront::TlsFront(std::uint16_t backend_port, std::string address)
    : impl_(std::make_unique<Impl>(backend_port, std::move(address))) {
  // A client that hangs up mid-reply must not end the test program: OpenSSL writes to the
  // socket with write(2), which raises SIGPIPE on a closed connection.
  ::signal(SIGPIPE, SIG_IGN);
}

TlsFront::~TlsFront() = default;

std::string TlsFront::base_url() const {
  return "https://" + impl_->address + ":" + std::to_string(impl_->listener.port());
}

std::uint16_t TlsFront::port() const {
  return impl_->listener.port();
}

std::string TlsFront::ca_file() const {
  return (impl_->dir / "ca.pem").string();
}

}  // namespace velmora::test
