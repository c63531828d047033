// The whole API router (node and subscription routes behind the real gate) on
// the real HTTP server at an ephemeral loopback port, over the stores of a
// fresh data directory; started at once.
#pragma once

#include "node/node.h"
#include "subscribe/subscription.h"
#include "support/apiserver.h"

namespace vostrel::testing {

class NodeRoutesServer : public ApiServer {
 public:
  NodeRoutesServer() { start(); }
  subscribe::Store& subs() { return subscriptions(); }
};

}  // namespace vostrel::testing
