// Route table with segment matching, groups with gates and a pipeline of middleware.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"

namespace vostrel::http {

// Paths are matched segment by segment; "{name}" matches exactly one segment
// and a fixed segment always wins over a parameter at the same place. A path
// that matches a route but none of its methods gets 405 with an empty body.
// A group owns every path below its prefix: its gate runs before the group's
// routes and also before the not-found and method-not-allowed answers inside
// it. A group's root path answers with and without a trailing slash. Routes
// below a group's prefix belong on that group: the group is chosen first.
// HEAD is served by a path's GET route when it has no HEAD route of its own.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware of the whole pipeline, outermost first; runs before matching.
  void use(Middleware m);
  // A route outside any group, optionally behind its own gate.
  void handle(std::string_view method, std::string_view pattern, Handler h, Middleware gate = nullptr);

  class Group {
   public:
    // `pattern` is relative to the group ("/" or "" for its root).
    void handle(std::string_view method, std::string_view pattern, Handler h);

   private:
    friend class Router;
    Group(Router* r, size_t index) : router_(r), index_(index) {}
    Router* router_;
    size_t index_;
  };
  Group group(std::string_view prefix, Middleware gate);

  // What answers a path that no route and no group matches.
  void setNotFound(Handler h);

  // Runs the pipeline for one request.
  void serve(Request& req, Response& res) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::http
