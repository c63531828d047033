// The split-routing view's rules of text, kept apart from the components so
// that they can be tested on their own.
import { listOf } from '../../api.js'
import { splitLines } from '../../checks.js'

export const networks = [
  { value: 'tcp,udp', label: 'TCP + UDP' },
  { value: 'tcp', label: '仅 TCP' },
  { value: 'udp', label: '仅 UDP' },
]
export const protocols = ['http', 'tls', 'quic', 'bittorrent']
export const inbounds = [
  { value: 'socks', label: 'SOCKS 入站' },
  { value: 'http', label: 'HTTP 入站' },
]
export const strategies = ['IPOnDemand', 'IPIfNonMatch', 'AsIs']
export const reservedExits = [
  { value: '_default', label: '主节点（默认）' },
  { value: '_direct', label: '直连' },
  { value: '_blackhole', label: '阻断' },
]

// Groups compare as the service compares them: A-Z count as a-z, and every
// other character equals only itself ("Éco" and "éco" are two groups). The
// service has no Unicode case tables, and folding more here would show one
// tab for what it keeps apart.
const foldASCII = (s) => String(s ?? '').replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32))
export const sameGroup = (a, b) => foldASCII(a) === foldASCII(b)

// One tab per group: the empty group first (shown as "default"), then the
// named ones as the service lists them.
export function groupTabs(groups) {
  const named = listOf(groups).filter((g) => typeof g === 'string' && g !== '')
  return [{ group: '', label: 'default' }, ...named.map((g) => ({ group: g, label: g }))]
}

// The rules of `group` by their order; equal orders keep the list's order.
export function rulesOfGroup(rules, group) {
  return rules
    .map((r, i) => ({ r, i }))
    .filter(({ r }) => sameGroup(r.group, group))
    .sort((a, b) => (a.r.order ?? 0) - (b.r.order ?? 0) || a.i - b.i)
    .map(({ r }) => r)
}

// The ids of `list` with the rule at `index` and its neighbour in direction
// `step` (-1 up, +1 down) swapped; null when there is no such neighbour.
export function swapped(list, index, step) {
  const other = index + step
  if (index < 0 || other < 0 || index >= list.length || other >= list.length) return null
  const ids = list.map((r) => r.id)
  ;[ids[index], ids[other]] = [ids[other], ids[index]]
  return ids
}

const lines = (list) => listOf(list).map(String).join('\n')

export function ruleForm(rule, group) {
  return {
    remarks: rule?.remarks ?? '',
    group: rule ? (rule.group ?? '') : group,
    network: rule?.network ?? 'tcp,udp',
    protocol: [...listOf(rule?.protocol)],
    inbound: [...listOf(rule?.inbound)],
    source: lines(rule?.source),
    port: rule?.port ?? '',
    domains: lines(rule?.domains),
    ips: lines(rule?.ips),
  }
}

// The rule as the service takes it: text areas become lists without blank lines.
export function ruleBody(form) {
  return {
    remarks: form.remarks.trim(),
    group: form.group.trim(),
    network: form.network,
    protocol: form.protocol,
    inbound: form.inbound,
    source: splitLines(form.source),
    port: form.port.trim(),
    domains: splitLines(form.domains),
    ips: splitLines(form.ips),
  }
}

// A short text of what a rule matches.
export function ruleSummary(rule) {
  const parts = []
  const domains = listOf(rule.domains).filter((d) => d.trim() && !d.trim().startsWith('#'))
  const ips = listOf(rule.ips).filter((d) => d.trim() && !d.trim().startsWith('#'))
  if (domains.length) parts.push(domains.length > 3 ? `${domains.slice(0, 3).join(', ')} 等 ${domains.length} 条域名` : domains.join(', '))
  if (ips.length) parts.push(ips.length > 3 ? `${ips.slice(0, 3).join(', ')} 等 ${ips.length} 条 IP` : ips.join(', '))
  if (rule.port) parts.push(`端口 ${rule.port}`)
  if (listOf(rule.source).length) parts.push(`来源 ${rule.source.join(', ')}`)
  return parts.join(' · ')
}

// The exit of each rule as the dialog starts: the stored one (an empty one,
// "not used", included), else the main node.
export function initialExits(groupRules, old) {
  const out = {}
  for (const r of groupRules) {
    const node = old && typeof old[r.id] === 'object' ? old[r.id].node : undefined
    out[r.id] = typeof node === 'string' ? node : '_default'
  }
  return out
}

// The assignments a split node is saved with: one per rule of its group with
// the exit chosen in the dialog, keeping what the stored assignment carried
// besides. Rules of other groups are left out: the service refuses them.
export function assignmentsFor(groupRules, exits, old) {
  const out = {}
  for (const r of groupRules) {
    const before = old && typeof old[r.id] === 'object' ? old[r.id] : {}
    out[r.id] = { ...before, node: typeof exits[r.id] === 'string' ? exits[r.id] : '_default' }
  }
  return out
}

// The label of an exit reference among `nodes`.
export function exitLabel(ref, nodes) {
  const reserved = reservedExits.find((e) => e.value === ref)
  if (reserved) return reserved.label
  const node = nodes.find((n) => n.id === ref)
  return node ? node.name : ref ? `${ref}（已删除）` : '未使用'
}
