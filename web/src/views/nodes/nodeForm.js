// What the node dialog offers for each protocol, and how its form becomes the
// record that is sent.
import { splitComma } from '../../checks.js'

export const protocols = [
  { value: 'vless', label: 'VLESS' },
  { value: 'vmess', label: 'VMess' },
  { value: 'trojan', label: 'Trojan' },
  { value: 'shadowsocks', label: 'Shadowsocks' },
  { value: 'hysteria2', label: 'Hysteria2' },
  { value: 'hysteria', label: 'Hysteria (v1)' },
  { value: 'tuic', label: 'TUIC' },
  { value: 'ssh', label: 'SSH' },
  { value: 'wireguard', label: 'WireGuard' },
  { value: 'anytls', label: 'AnyTLS' },
  { value: 'naive', label: 'Naive' },
  { value: 'ssr', label: 'SSR' },
  { value: 'ss-rust', label: 'Shadowsocks-Rust' },
  { value: '_urltest', label: 'URLTest (sing-box)' },
  { value: '_balancing', label: '负载均衡 (_balancing)' },
]

export const cores = [
  { value: '', label: '自动（按协议）' },
  { value: 'xray', label: 'Xray' },
  { value: 'singbox', label: 'Sing-Box' },
]

export const networks = [
  { value: 'tcp', label: 'TCP' },
  { value: 'ws', label: 'WebSocket' },
  { value: 'grpc', label: 'gRPC' },
]

export const securities = [
  { value: 'none', label: 'none' },
  { value: 'tls', label: 'TLS' },
  { value: 'reality', label: 'Reality' },
]

export const fingerprints = ['chrome', 'firefox', 'safari', 'ios', 'android', 'edge', '360', 'qq', 'random', 'randomized']
export const ciphers = [
  'aes-128-gcm',
  'aes-256-gcm',
  'chacha20-ietf-poly1305',
  '2022-blake3-aes-128-gcm',
  '2022-blake3-aes-256-gcm',
  '2022-blake3-chacha20-poly1305',
  'none',
]

// Shadowsocks SIP003 plugins the engines carry, and an example of each one's
// option string.
export const ssPlugins = [
  { value: '', label: '无' },
  { value: 'obfs-local', label: 'obfs-local' },
  { value: 'v2ray-plugin', label: 'v2ray-plugin' },
]
const pluginExamples = {
  'obfs-local': 'obfs=http;obfs-host=www.example.com',
  'v2ray-plugin': 'tls;host=www.example.com;path=/ws',
}
export const pluginPlaceholder = (plugin) => pluginExamples[plugin] ?? ''

// Protocols whose transport and TLS layer the dialog sets (the Xray four).
const layered = new Set(['vless', 'vmess', 'trojan', 'shadowsocks'])
const withPassword = new Set(['trojan', 'shadowsocks', 'ss-rust', 'ssr', 'anytls', 'hysteria', 'hysteria2', 'tuic', 'naive', 'ssh', 'wireguard'])
const withTLS = new Set(['hysteria2', 'hysteria', 'tuic', 'anytls', 'naive'])

export const isGroup = (protocol) => protocol === '_urltest' || protocol === '_balancing'

// The record members the dialog shows for this protocol, transport and
// security, in the order they appear.
export function fieldsFor(protocol, network, security) {
  const f = ['name']
  if (isGroup(protocol)) {
    if (protocol === '_urltest') f.push('urltest_nodes', 'urltest_url', 'urltest_interval')
    else f.push('balancing_nodes')
    f.push('core', 'remark')
    return f
  }
  f.push('address', 'port', 'core')
  if (['vless', 'vmess', 'tuic'].includes(protocol)) f.push('uuid')
  if (['ssh', 'naive'].includes(protocol)) f.push('username')
  if (protocol === 'vless') f.push('flow')
  if (withPassword.has(protocol)) f.push('password')
  if (['shadowsocks', 'ss-rust', 'ssr'].includes(protocol)) f.push('method')
  if (protocol === 'shadowsocks') f.push('plugin', 'plugin_opts')
  if (protocol === 'ssr') f.push('ssr_protocol', 'ssr_protocol_param', 'ssr_obfs', 'ssr_obfs_param')
  if (protocol === 'wireguard') f.push('public_key', 'wg_address')
  if (protocol === 'hysteria' || protocol === 'hysteria2') f.push('obfs', 'up_mbps', 'down_mbps')
  if (withTLS.has(protocol)) f.push('sni', 'insecure')
  if (layered.has(protocol)) {
    f.push('network')
    if (network === 'ws') f.push('ws_path', 'ws_host')
    if (network === 'grpc') f.push('grpc_service')
    f.push('security')
    if (security === 'tls') f.push('sni', 'pinned_cert_sha256', 'fingerprint', 'insecure')
    if (security === 'reality') f.push('sni', 'public_key', 'short_id', 'fingerprint')
  }
  f.push('remark')
  return f
}

export function newNode() {
  return { protocol: 'vless', name: '', address: '', port: 443, network: 'tcp', security: 'tls', fingerprint: 'chrome' }
}

// The dialog's form for a node: the record itself, with member lists as
// lists of ids that the dialog picks from the stored nodes.
export function toForm(node) {
  const form = { ...node }
  form.core = node.core ?? ''
  form.plugin = node.plugin ?? ''
  form.plugin_opts = node.plugin_opts ?? ''
  form.urltest_nodes = [...(node.urltest_nodes ?? [])]
  form.balancing_nodes = [...(node.balancing_nodes ?? [])]
  return form
}

// The choices of a group's member picker: every stored node but the group
// itself, each shown by name and protocol.
export function memberChoices(nodes, selfId) {
  return nodes.filter((n) => n.id !== selfId).map((n) => ({ value: n.id, label: `${n.name} (${n.protocol})` }))
}

// The record to send: an edited node keeps every member the dialog does not
// show (imported extras such as multiplexing); a new one carries only what
// its protocol uses.
export function toRecord(form, original) {
  const record = original ? { ...original } : {}
  for (const key of fieldsFor(form.protocol, form.network, form.security)) {
    record[key] = form[key]
  }
  record.protocol = form.protocol
  // Options belong to a plugin, and a plugin to a Shadowsocks node: what an
  // edit can no longer show goes, rather than being refused by the service.
  if (form.protocol !== 'shadowsocks' && 'plugin' in record) record.plugin = ''
  if ('plugin_opts' in record) record.plugin_opts = record.plugin ? String(record.plugin_opts ?? '').trim() : ''
  for (const key of ['name', 'address']) {
    if (typeof record[key] === 'string') record[key] = record[key].trim()
  }
  for (const key of ['urltest_nodes', 'balancing_nodes']) {
    if (!(key in record)) continue
    const v = record[key]
    record[key] = Array.isArray(v) ? v.filter((id) => typeof id === 'string' && id !== '') : splitComma(v)
  }
  for (const key of ['port', 'up_mbps', 'down_mbps']) {
    if (key in record) record[key] = Number(record[key]) || 0
  }
  return record
}

// What a link import did, in words: "新增 2 个节点，已存在 1 个，失败 1 个".
export function importSummary(added, existing, failed) {
  let text = `新增 ${added} 个节点`
  if (existing > 0) text += `，已存在 ${existing} 个`
  if (failed > 0) text += `，失败 ${failed} 个`
  return text
}
