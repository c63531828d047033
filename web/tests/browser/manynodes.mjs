// A data directory with many nodes (for the node list's browser test and its
// benchmark) and a session past the forced password change.
import fs from 'node:fs'
import path from 'node:path'

const PROTOCOLS = ['vless', 'vmess', 'trojan', 'shadowsocks', 'hysteria2']

// Writes `n` nodes into nodes.json, every one at 127.0.0.1 on `port` (a
// closed one: a TCP test is refused there), and one subscription that
// brought the first `fromSub` of them.
export function writeManyNodes(dataDir, n, { port, fromSub = 3000 } = {}) {
  const nodes = []
  for (let i = 0; i < n; i++) {
    const protocol = PROTOCOLS[i % PROTOCOLS.length]
    const node = {
      id: (0x1000000000 + i).toString(16).padStart(16, '0'),
      name: `香港 ${String(i).padStart(5, '0')} 节点`,
      protocol,
      address: `127.0.${Math.floor(i / 250) % 250}.${1 + (i % 250)}`,
      port,
      created_at: '2026-12-14T05:06:41.123456789Z',
    }
    if (protocol === 'vless' || protocol === 'vmess') node.uuid = `b831381d-6324-4d53-ad4f-${String(i).padStart(12, '0')}`
    else node.password = `pw-${i}`
    if (protocol === 'shadowsocks') node.method = 'aes-256-gcm'
    if (protocol === 'trojan') node.security = 'tls'
    nodes.push(node)
  }
  fs.writeFileSync(path.join(dataDir, 'nodes.json'), JSON.stringify(nodes, null, 2), { mode: 0o600 })
  const sub = {
    id: 'feedfacecafe0001',
    name: '机场 A',
    url: 'http://127.0.0.1:9/sub',
    node_ids: nodes.slice(0, fromSub).map((x) => x.id),
    updated_at: '2026-12-14T05:06:41.123456789Z',
  }
  fs.writeFileSync(path.join(dataDir, 'subscriptions.json'), JSON.stringify([sub], null, 2), { mode: 0o600 })
  return { nodes, sub }
}

// Logs in through the API and changes the first password to `next`.
export async function pastFirstLogin(service, next) {
  const login = await fetch(`${service.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: service.password }),
  })
  const { csrf_token: csrf } = await login.json()
  const cookie = login.headers.get('set-cookie').split(';')[0]
  const changed = await fetch(`${service.url}/api/password`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: cookie, 'X-CSRF-Token': csrf },
    body: JSON.stringify({ current_password: service.password, new_password: next }),
  })
  if (changed.status !== 200) throw new Error(`password change: ${changed.status}`)
}
