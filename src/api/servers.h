// The server instance endpoints under /api/servers.
#pragma once

#include "api/ports.h"
#include "api/routes.h"

namespace vostrel::api {

// GET / (list), POST / (add), PUT /{id}, DELETE /{id} (stops the process
// first), POST /{id}/start (only an enabled instance), POST /{id}/stop,
// GET /{id}/status and GET /{id}/logs (the last 200 lines) on the group
// mounted at /api/servers. A new or changed port that the main engine or a
// SOCKS instance holds is refused. A change reaches a running server at its
// next start. None without the server store and manager.
Routes serverRoutes(const Deps& deps);

}  // namespace vostrel::api
