#!/usr/bin/env python3
"""Writes a nodes.json with N realistic nodes (mixed protocols) to the given path."""
import json
import sys

n = int(sys.argv[1])
out = sys.argv[2]
protos = ["vless", "vmess", "trojan", "shadowsocks"]
nodes = []
for i in range(n):
    p = protos[i % 4]
    node = {
        "id": "%016x" % (0x1000000000 + i),
        "name": "香港 %05d <节点>" % i,
        "protocol": p,
        "address": "node%05d.example.net" % i,
        "port": 443 + (i % 1000),
        "created_at": "2026-12-14T05:06:41.123456789Z",
    }
    if p in ("vless", "vmess"):
        node["uuid"] = "b831381d-6324-4d53-ad4f-%012d" % i
        node["network"] = "ws"
        node["ws_path"] = "/ray%d" % i
        node["ws_host"] = "cdn%d.example.net" % i
        node["security"] = "tls"
        node["sni"] = "sni%d.example.net" % i
    else:
        node["password"] = "pw-%d-secret" % i
        if p == "shadowsocks":
            node["method"] = "aes-256-gcm"
        else:
            node["security"] = "tls"
    node["group"] = "sub-%d" % (i % 7)
    nodes.append(node)
with open(out, "w") as f:
    json.dump(nodes, f, ensure_ascii=False, indent=2)
