// A network namespace of the tests' own with only loopback up, for the peers that must reach
// nothing but the test's servers (Codex's command-line program and its Responses stub). The
// test process itself stays where it is: a helper thread makes the namespace and keeps it
// open by a descriptor; sockets opened inside it stay in it, and a child process enters it
// before it runs its program.
#pragma once

#include <functional>
#include <string>

namespace velmora::test {

class PrivateNetwork {
 public:
  // The namespace of this test process, made on first use. Throws std::runtime_error with the
  // system's reason when it cannot be made (it needs the right to make namespaces: root).
  static PrivateNetwork& shared();

  // The namespace's descriptor, for setns(2).
  int fd() const { return fd_; }
  // Runs `fn` on a thread that has entered the namespace, and waits for it.
  void run_inside(const std::function<void()>& fn) const;

  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

 private:
  PrivateNetwork() = default;
  int fd_ = -1;
};

}  // namespace velmora::test
