// The SOCKS instance dialog's choices, defaults and row texts, kept apart
// from the component so that they can be tested on their own.
import { listOf } from '../../api.js'
import { validPort } from '../../checks.js'

// The select shows an empty value as unchosen, so the automatic choice (an
// empty `core` in the record) is `auto` in the form.
const AUTO = 'auto'
export const cores = [
  { value: AUTO, label: '自动（随主引擎）' },
  { value: 'xray', label: 'Xray（主引擎集成）' },
  { value: 'singbox', label: 'Sing-Box（独立进程）' },
]

export const protocols = [
  { value: 'socks5', label: 'SOCKS5' },
  { value: 'http', label: 'HTTP' },
]

export const listens = [
  { value: '127.0.0.1', label: '仅本机 127.0.0.1' },
  { value: '0.0.0.0', label: '所有网卡 0.0.0.0' },
]

export const openPortWarning = '⚠ 公网监听未启用认证，存在被扫描滥用风险'

// A new port row on the first port from 2100 up that is not in `taken`.
export function newPort(taken = []) {
  const used = new Set(taken)
  let port = 2100
  while (used.has(port) && port < 65535) port++
  return { port, protocol: 'socks5', listen: '127.0.0.1', auth: false, users: [] }
}
export const newUser = () => ({ username: '', password: '' })

export function newInstance(taken = []) {
  return { name: '', enabled: true, node_id: '', core: AUTO, ports: [newPort(taken)], auto_switch: false, backup_ids: [] }
}

// The port numbers that a new row should not get: those of the dialog's
// `rows` and of every stored instance but the one being edited (`exceptID`),
// whose stored ports the rows stand for.
export function portsInUse(instances, exceptID, rows) {
  const out = rows.map((r) => Number(r.port))
  for (const inst of listOf(instances)) {
    if (inst.id === exceptID) continue
    for (const p of listOf(inst.ports)) out.push(Number(p.port))
  }
  return out
}

const authOn = (p) => p.auth?.enabled === true

// A stored instance → the dialog's form. Members the dialog does not show
// (probe URL, interval, current node) are carried by toRecord from the original.
export function toForm(inst) {
  const ports = listOf(inst.ports)
  return {
    name: inst.name ?? '',
    enabled: inst.enabled === true,
    node_id: inst.node_id ?? '',
    core: inst.core || AUTO,
    ports: ports.map((p) => ({
      port: p.port,
      protocol: p.protocol || 'socks5',
      listen: p.listen || '127.0.0.1',
      auth: authOn(p),
      users: listOf(p.auth?.users).map((u) => ({ username: u.username ?? '', password: u.password ?? '' })),
    })),
    auto_switch: inst.auto_switch === true,
    backup_ids: [...listOf(inst.backup_ids)],
  }
}

// The form → the record sent to the service; `original` is the stored
// instance when editing.
export function toRecord(form, original = null) {
  const record = { ...(original ?? {}) }
  delete record.id
  Object.assign(record, {
    name: form.name.trim(),
    enabled: form.enabled,
    node_id: form.node_id,
    core: form.core === AUTO ? '' : form.core,
    auto_switch: form.auto_switch,
    backup_ids: form.backup_ids.filter((id) => id && id !== form.node_id),
    ports: form.ports.map((p) => {
      const out = { port: p.port, protocol: p.protocol, listen: p.listen }
      if (p.auth || p.users.length) out.auth = { enabled: p.auth, users: p.users.map((u) => ({ ...u })) }
      return out
    }),
  })
  return record
}

// The first client-side problem of the form, or ''.
export function checkForm(form) {
  if (!form.name.trim()) return '请输入名称'
  if (!form.node_id) return '请选择绑定节点'
  if (!form.ports.length || !form.ports.every((p) => validPort(p.port))) return '请为每个端口输入有效端口号（1-65535）'
  return ''
}

// Whether the port listens on all interfaces without authentication.
export const exposed = (p) => p.listen === '0.0.0.0' && !(p.auth === true || authOn(p))

// The ports of a stored instance as the row shows them: "SOCKS5 :2100", and
// whether the port asks for an account (drawn as a lock).
export function portParts(inst) {
  const ports = listOf(inst.ports)
  return ports.map((p) => ({ text: `${String(p.protocol ?? '').toUpperCase()} :${p.port}`, locked: authOn(p) }))
}

// The tag of a probe result: its text and colour; null before a probe.
export function probeTag(result) {
  if (!result) return null
  if (result.switched) return { text: '已切换', type: 'warning' }
  if (result.ok) return { text: '可达', type: 'success' }
  return { text: '不可达', type: 'danger' }
}
