// The test servers' listener: a port the system chose, and a loud failure with the system's
// reason when the socket cannot be bound.
#include "support/loopback_listener.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velmora {
namespace {

using test::ListenerOptions;
using test::LoopbackListener;

TEST(LoopbackListener, ListensOnAChosenPortOrFailsWithTheReason) {
  LoopbackListener held("holder");
  ASSERT_NE(held.port(), 0);
  ASSERT_GE(held.fd(), 0);

  struct Case {
    const char* name;
    ListenerOptions options;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {"a free port", {}, ""},
      {"a port in use",
       {.port = held.port()},
       "port probe: cannot bind on 127.0.0.1:" + std::to_string(held.port()) +
           ": Address already in use"},
      {"not an address", {.address = "localhost"}, "port probe: not an IPv4 address: localhost"},
      {"an address of no interface here",
       {.address = "192.0.2.1"},
       "port probe: cannot bind on 192.0.2.1:0: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = LoopbackListener::open("port probe", c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_NE(opened->port(), 0);
      EXPECT_NE(opened->port(), held.port());
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
    try {
      LoopbackListener thrown("port probe", c.options);
      ADD_FAILURE() << "no exception; port " << thrown.port();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace velmora
