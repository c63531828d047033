#include "api/system.h"

#include <string>
#include <vector>

#include "api/envelope.h"

namespace vostrel::api {

namespace {

struct System {
  void status(http::Request&, http::Response& res) {
    // Both values are constants, so the reply is encoded once.
    static const std::string body = [] {
      json::Obj o;
      o.set("cores", std::vector<std::string>{"xray"}).set("ok", true).set("version", "v1.3.1-rc");
      return o.str();
    }();
    writeJSONText(res, 200, body);
  }
};

}  // namespace

Routes systemRoutes(const Deps&) {
  return bind(std::make_shared<System>(), {{"GET", "/api/system/status", &System::status}});
}

}  // namespace vostrel::api
