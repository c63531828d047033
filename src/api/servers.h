// The server instance endpoints under /api/servers.
#pragma once

#include "api/ports.h"
#include "base/http/router.h"

namespace vostrel::server {
class Store;
class Manager;
}  // namespace vostrel::server

namespace vostrel::api {

// GET "" (list), POST "" (add), PUT /{id}, DELETE /{id} (stops the process
// first), POST /{id}/start (only an enabled instance), POST /{id}/stop,
// GET /{id}/status and GET /{id}/logs (the last 200 lines) on the group
// mounted at /api/servers. A new or changed port that the main engine or a
// SOCKS instance holds is refused. A change reaches a running server at its
// next start.
void registerServerRoutes(http::Router::Group& g, server::Store& servers, server::Manager& manager,
                          PortHolders ports);

}  // namespace vostrel::api
