// Points a GNOME-style or KDE desktop's own proxy settings at the local HTTP
// proxy, and switches them off, through the desktop's settings tools
// (gsettings, kwriteconfig5/6) found on PATH. Every value is its own
// argument: no shell is involved. Holds no state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vostrel::sysproxy {

extern const ErrorKind kNoDesktop;  // neither tool found

struct Status {
  bool Supported = false;
  bool Enabled = false;
  std::string Server;  // host:port
};
VOSTREL_JSON_FIELDS(Status) {
  v.field("supported", r.Supported);
  v.field("enabled", r.Enabled);
  v.field("server", r.Server, json::omitempty);
}

// `server` is host:port.
::vostrel::Status Enable(std::string_view server);
::vostrel::Status Disable();
Status Current();

}  // namespace vostrel::sysproxy
