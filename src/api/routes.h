// How the API files declare their routes. Each file owns one resource group
// (or a few routes outside the groups): a class whose handler methods take
// (Request&, Response&), and a registrar that binds a table of
// {method, path, method pointer} to one shared instance of it. router.cpp
// mounts the registrars from two tables; a new group is one file and one row.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/http/router.h"

namespace vostrel::auth {
class Store;
}

namespace vostrel::api {

struct Deps;  // router.h

struct Route {
  std::string_view method;
  // Inside a group: relative to its prefix ("/" is the group's root).
  // Outside the groups: the whole path.
  std::string_view path;
  http::Handler handler;
  bool open = false;  // served without the authentication gate (the login only)
};
using Routes = std::vector<Route>;

// The routes of one file, built from everything the handlers work on; none
// when something they need is absent.
using Registrar = Routes (*)(const Deps&);

template <class T>
struct Binding {
  std::string_view method;
  std::string_view path;
  void (T::*handler)(http::Request&, http::Response&);
  bool open = false;
};

// One route per table row, each calling its method on the shared `self`.
template <class T>
Routes bind(std::shared_ptr<T> self, std::initializer_list<Binding<T>> table) {
  Routes out;
  out.reserve(table.size());
  for (const Binding<T>& b : table) {
    out.push_back(Route{b.method, b.path,
                        [self, fn = b.handler](http::Request& req, http::Response& res) { ((*self).*fn)(req, res); },
                        b.open});
  }
  return out;
}

// Routes outside the groups, each behind the gate unless it is open.
void mount(http::Router& r, auth::Store& auth, const Routes& routes);
// A resource group: every path below `prefix` passes the gate first, even one
// that matches no route.
void mountGroup(http::Router& r, auth::Store& auth, std::string_view prefix, const Routes& routes);

}  // namespace vostrel::api
