// The embedded web console, served on every path outside the API.
#pragma once

#include "base/embed.h"
#include "base/http/http.h"

namespace vostrel::api {

// Serves a file of `tree` for the request path: client-side routes (no
// extension) get index.html, a missing file with an extension gets 404, and
// a tree without index.html gets the "not built" page (503). Files carry an
// ETag and answer conditional and single-range requests; a folder redirects to
// its form with a trailing slash and is listed there. Files stored as gzip go
// out as they are (Content-Encoding: gzip) to clients that accept it and are
// inflated for the others. Hashed assets (below assets/) may be cached for a
// year; everything else is revalidated on every use.
void serveFrontend(const embed::Tree& tree, http::Request& req, http::Response& res);

}  // namespace vostrel::api
