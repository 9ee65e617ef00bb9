// A TLS server of our own on a loopback address: it holds a self-signed certificate made when
// it starts (for the IP address it listens on, and for "localhost"), ends TLS for each
// connection and passes the plain bytes both ways to a plain HTTP server behind it (a fake
// relay). A client trusts it through the PEM file `ca_file()`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velmora::test {

class TlsFront {
 public:
  // Listens on `address` and forwards every connection to `backend_port` on that address.
  TlsFront(std::uint16_t backend_port, std::string address = "127.0.0.1");
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // "https://ADDRESS:PORT".
  std::string base_url() const;
  std::uint16_t port() const;
  // The certificate, in PEM, as a file of trusted authorities for the client.
  std::string ca_file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
