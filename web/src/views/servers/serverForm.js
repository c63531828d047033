// The server dialog's choices and defaults, kept apart from the component so
// that they can be tested on their own.
import { listOf } from '../../api.js'

export const cores = [
  { value: 'xray', label: 'Xray' },
  { value: 'hysteria', label: 'Hysteria' },
  { value: 'singbox', label: 'Sing-Box' },
  { value: 'ss-rust', label: 'Shadowsocks-Rust' },
  { value: 'ssr', label: 'SSR' },
  { value: 'socks', label: 'Socks (microsocks)' },
]

const protocolsByCore = {
  xray: ['vless', 'vmess', 'trojan', 'shadowsocks'],
  hysteria: ['hysteria2'],
  singbox: ['socks', 'http', 'shadowsocks', 'vmess', 'vless', 'trojan', 'naive', 'tuic', 'hysteria', 'hysteria2', 'anytls'],
  'ss-rust': ['shadowsocks'],
  ssr: ['shadowsocks'],
  socks: ['socks'],
}

export const protocolsFor = (core) => protocolsByCore[core] ?? []
export const coreLabel = (core) => cores.find((c) => c.value === core)?.label ?? core

// Which parts of a user the chosen protocol reads.
export const usesUUID = (protocol) => ['vless', 'vmess', 'tuic'].includes(protocol)

// Protocols that the core serves over TLS with server.crt and server.key of
// the instance's directory (VLESS and VMess are served plain).
export function usesTLS(core, protocol) {
  if (core === 'xray') return protocol === 'trojan'
  if (core === 'hysteria') return true
  if (core === 'singbox') return !['socks', 'http', 'shadowsocks', 'vless', 'vmess'].includes(protocol)
  return false
}

// Passwords avoid the characters that are easy to confuse: i, l, o, I, O, 0, 1.
export const passwordAlphabet = 'abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789'

// `random(n)` gives n random bytes; the browser's cryptographic source by default.
const cryptoBytes = (n) => crypto.getRandomValues(new Uint8Array(n))

export function randomPassword(length = 16, random = cryptoBytes) {
  let out = ''
  for (const b of random(length)) out += passwordAlphabet[b % passwordAlphabet.length]
  return out
}

// A version-4 UUID. crypto.randomUUID exists only in secure contexts, and the
// console is often opened over plain http on a router's LAN address.
export function randomUUID(random = cryptoBytes) {
  const b = random(16)
  b[6] = (b[6] & 0x0f) | 0x40
  b[8] = (b[8] & 0x3f) | 0x80
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

export function newUser(index = 1, random = cryptoBytes) {
  return { username: `user${index}`, password: randomPassword(16, random), uuid: randomUUID(random) }
}

export function newServer(random = cryptoBytes) {
  return {
    name: '',
    enabled: true,
    core: 'xray',
    protocol: 'vless',
    listen: '0.0.0.0',
    port: 8443,
    users: [newUser(1, random)],
    method: '',
    ssr_protocol: '',
    ssr_protocol_param: '',
    ssr_obfs: '',
    ssr_obfs_param: '',
  }
}

// A stored record → the dialog's form (a copy; users never null).
export function toForm(server) {
  const s = { ...newServer(), ...server }
  s.users = listOf(server?.users).map((u) => ({ username: '', password: '', uuid: '', ...u }))
  return s
}

// The form → the record sent to the service: only the members it stores.
export function toRecord(form) {
  const users = form.users.map((u) => {
    const user = { username: u.username.trim(), password: u.password }
    if (u.uuid?.trim()) user.uuid = u.uuid.trim()
    return user
  })
  return {
    name: form.name.trim(),
    enabled: form.enabled,
    core: form.core,
    protocol: form.protocol,
    listen: form.listen.trim(),
    port: form.port,
    users,
    method: form.method.trim(),
    ssr_protocol: form.ssr_protocol.trim(),
    ssr_protocol_param: form.ssr_protocol_param,
    ssr_obfs: form.ssr_obfs.trim(),
    ssr_obfs_param: form.ssr_obfs_param,
  }
}
