// Share links written from Node records, for the share endpoint.
#pragma once

#include <string>

#include "base/error.h"
#include "node/node.h"

namespace vostrel::api {

// The share link of one node: vless://, vmess://, trojan://, hysteria2:// or
// ss://. Any other protocol fails with "协议 %s 暂不支持生成分享链接".
Result<std::string> BuildShareURL(const node::Node& n);

}  // namespace vostrel::api
