// A DevTools endpoint on 127.0.0.1 that misbehaves on purpose: it answers "/json/list" and
// "/json" with a target list, and on the same port speaks the server side of RFC 6455 over a
// real socket, with one of several faults. Each connection takes the behaviour set at the
// moment it arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velmora::test {

enum class HostileBehaviour {
  kAnswer,            // answers each command {"id": N, "result": {}}
  kInvalidUtf8First,  // a text frame that is not UTF-8 before each answer
  kHugeFrames,        // a 10 MB text frame and a 10 MB binary frame before each answer
  kBinaryFrames,      // a binary frame of junk before each answer, the answer in binary
  kCloseKeepOpen,     // on the first command: a close frame, then silence with TCP kept open
  kIgnoreClose,       // answers; never answers our close frame and keeps TCP open
  kNoHandshake,       // accepts the TCP connection and never answers the upgrade
  kSilent,            // completes the upgrade, then never sends anything
  kOversized,         // on the first command: a frame header announcing 1 TiB, then silence
  kDeepNesting,       // before each answer: a reply for its id, an event and a binding call,
                      // each nested 100,000 deep (about 200 KB)
  kReservedControl,   // the answer as an unfinished text frame, then a frame of the reserved
                      // control opcode 0xB
  kNulAfterJson,      // before each answer: a reply for its id with another result, followed
                      // by a NUL byte and "]]]"
};

class HostileWebSocketServer {
 public:
  HostileWebSocketServer();
  ~HostileWebSocketServer();
  HostileWebSocketServer(const HostileWebSocketServer&) = delete;
  HostileWebSocketServer& operator=(const HostileWebSocketServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT/devtools/page/HOSTILE"
  std::string websocket_url() const;
  void set_behaviour(HostileBehaviour behaviour);
  // While held, kHugeFrames answers without its two large frames: a test lets the session's own
  // set-up through quickly and sends the large frames only before the answers it waits for.
  void hold_huge_frames(bool held);
  // The body of "/json/list" and "/json"; by default one Codex-looking page target whose
  // WebSocket address is this server's.
  void set_target_list(std::string json);

  // Upgrade requests seen so far, in all and with one behaviour.
  int upgrades() const;
  int upgrades_with(HostileBehaviour behaviour) const;
  // Connections whose client end closed (its close frame or the end of the stream was read)
  // while the server was still holding them.
  int closed_by_client() const;
  // Commands read from clients.
  int commands() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
