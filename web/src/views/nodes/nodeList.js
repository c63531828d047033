// The node list's rules, apart from the view so that they can be tested on
// their own: which nodes a tab, a search and a protocol filter keep, their
// order, the selection, and the delay results kept for the browser session.
import { listOf } from '../../api.js'

// Protocols that run over UDP only: a TCP connect says nothing about them.
export const udpOnly = new Set(['hysteria', 'hysteria2', 'tuic', 'wireguard'])

const isGroupNode = (n) => n.protocol === '_urltest' || n.protocol === '_balancing'

// Whether the TCP delay test can measure the node: it needs an address of its
// own and a protocol that listens on TCP.
export const tcpTestable = (n) =>
  !isGroupNode(n) && typeof n.address === 'string' && n.address !== '' && !udpOnly.has(n.protocol)

// A-Z to a-z and nothing else, as the service folds `q` of GET /api/nodes.
export const foldASCII = (s) => String(s ?? '').replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32))

// The tab of hand-made nodes and the tab of all nodes.
export const MANUAL = '_manual'
export const ALL = '*'

// node id → the id of the subscription that brought it.
export function subscriptionOf(subs) {
  const m = new Map()
  for (const s of listOf(subs)) {
    for (const id of listOf(s.node_ids)) if (!m.has(id)) m.set(id, s.id)
  }
  return m
}

// The tabs: all nodes, one per subscription, the hand-made ones; each with
// its count. The hand-made tab is left out while it would be empty and
// there are subscriptions.
export function tabsOf(nodes, subs, owner) {
  const counts = new Map()
  for (const n of nodes) {
    const key = owner.get(n.id) ?? MANUAL
    counts.set(key, (counts.get(key) ?? 0) + 1)
  }
  const tabs = [{ key: ALL, label: '全部', count: nodes.length }]
  for (const s of listOf(subs)) tabs.push({ key: s.id, label: s.name || s.id, count: counts.get(s.id) ?? 0 })
  const manual = counts.get(MANUAL) ?? 0
  if (manual > 0 || tabs.length === 1) tabs.push({ key: MANUAL, label: '手动添加', count: manual })
  return tabs
}

// The protocols present, in the order first seen.
export function protocolsOf(nodes) {
  return [...new Set(nodes.map((n) => n.protocol))]
}

// Folded name and address of each node record, made once per record: a
// keystroke in the search box then folds only the search text.
const foldedOf = new WeakMap()
function folded(n) {
  let f = foldedOf.get(n)
  if (!f) {
    f = [foldASCII(n.name), foldASCII(n.address)]
    foldedOf.set(n, f)
  }
  return f
}

// The nodes a tab, a search text (in name or address) and a protocol keep,
// in stored order.
export function filterNodes(nodes, { tab = ALL, q = '', protocol = '' } = {}, owner = new Map()) {
  const needle = foldASCII(q.trim())
  return nodes.filter((n) => {
    if (tab !== ALL && (owner.get(n.id) ?? MANUAL) !== tab) return false
    if (protocol && n.protocol !== protocol) return false
    if (needle) {
      const [name, address] = folded(n)
      if (!name.includes(needle) && !address.includes(needle)) return false
    }
    return true
  })
}

const collator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' })

// The delay a result sorts by: measured ones by their time, failed ones after
// them, unmeasured ones last.
function delayRank(result) {
  if (!result) return Infinity
  if (typeof result.delay_ms === 'number') return result.delay_ms
  return Number.MAX_SAFE_INTEGER
}

// A sorted copy: "created" keeps the stored order (the order of creation),
// "name" follows the names as Chinese readers sort them, "delay" puts the
// fastest first. Ties keep the stored order.
export function sortNodes(nodes, by, delays = {}) {
  if (by === 'name') return [...nodes].sort((a, b) => collator.compare(a.name ?? '', b.name ?? ''))
  if (by === 'delay') {
    const rank = new Map(nodes.map((n) => [n.id, delayRank(delays[n.id])]))
    return [...nodes].sort((a, b) => rank.get(a.id) - rank.get(b.id))
  }
  return nodes.slice()
}

// The state of the "select all" box over the shown nodes: all, some or none
// of them selected.
export function selectionState(shown, selected) {
  let n = 0
  for (const node of shown) if (selected.has(node.id)) n++
  return { all: shown.length > 0 && n === shown.length, some: n > 0 && n < shown.length, count: n }
}

// Selecting all selects the shown nodes (adding to what is selected);
// unselecting all takes the shown ones away and leaves the others.
export function toggleAll(shown, selected, on) {
  const next = new Set(selected)
  for (const n of shown) {
    if (on) next.add(n.id)
    else next.delete(n.id)
  }
  return next
}

// Drops selected ids that are no longer nodes.
export function pruneSelection(selected, nodes) {
  const ids = new Set(nodes.map((n) => n.id))
  return new Set([...selected].filter((id) => ids.has(id)))
}

// The selection's nodes split by what a TCP test can do with them.
export function splitForTCP(nodes) {
  const testable = []
  const skipped = []
  for (const n of nodes) (tcpTestable(n) ? testable : skipped).push(n)
  return { testable, skipped }
}

// What a delay result reads: "123 ms", "拒绝" for a refused connection,
// "超时" for anything else that failed (a time-out above all), "-" when not
// measured; the colour goes with it.
export function delayView(result) {
  if (!result) return { text: '-', type: 'info' }
  if (typeof result.delay_ms === 'number') {
    const ms = result.delay_ms
    return { text: `${ms} ms`, type: ms < 150 ? 'success' : ms < 400 ? 'warning' : 'danger' }
  }
  if (/refused|拒绝/i.test(String(result.error ?? ''))) return { text: '拒绝', type: 'danger' }
  return { text: '超时', type: 'danger' }
}

// "HH:MM:SS" of a measurement time (milliseconds since the epoch).
export function measuredAt(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return ''
  const d = new Date(ms)
  const p = (x) => String(x).padStart(2, '0')
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}

// Delay results for the browser session: id → {delay_ms | error, mode, at}.
export const DELAY_KEY = 'vostrel.nodeDelays'

export function loadDelays(storage = globalThis.sessionStorage) {
  try {
    const v = JSON.parse(storage?.getItem(DELAY_KEY) ?? '{}')
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {}
  } catch {
    return {}
  }
}

export function saveDelays(delays, storage = globalThis.sessionStorage) {
  try {
    storage?.setItem(DELAY_KEY, JSON.stringify(delays))
  } catch {
    // a full or missing storage only loses the results at the next visit
  }
}

// The results of one delay reply, each stamped with its mode and time.
export function stampResults(results, mode, at) {
  const out = {}
  for (const [id, r] of Object.entries(results && typeof results === 'object' ? results : {})) {
    if (!r || typeof r !== 'object') continue
    const one = { mode, at }
    if (typeof r.delay_ms === 'number') one.delay_ms = r.delay_ms
    else one.error = String(r.error ?? '')
    out[id] = one
  }
  return out
}

// The node the dashboard offers first when the proxy is stopped.
export const MAIN_KEY = 'vostrel.mainNode'

// The ids of the running proxy's nodes: the main node, then the fail-over
// members. The status names the members only by name: each is taken as the
// first node of that name (the main node's own name once left out).
export function runningIds(status, nodes) {
  if (!status || status.running !== true || !status.node_id) return []
  const ids = [status.node_id]
  const byName = new Map()
  for (const n of nodes) if (!byName.has(n.name)) byName.set(n.name, n.id)
  const names = listOf(status.nodes).filter((x) => typeof x === 'string')
  const own = names.indexOf(status.node_name)
  if (own >= 0) names.splice(own, 1)
  for (const name of names) {
    const id = byName.get(name)
    if (id && !ids.includes(id)) ids.push(id)
  }
  return ids
}

// The node_ids of a start that makes `id` the main node and keeps the other
// members of the running start in their order.
export function withMain(id, running) {
  return [id, ...running.filter((x) => x !== id)]
}

// Members to add to a group: the group's own list, then the new ones not in
// it yet (never the group itself).
export function addMembers(current, ids, groupId) {
  const out = [...listOf(current)]
  const seen = new Set(out)
  for (const id of ids) {
    if (id === groupId || seen.has(id)) continue
    seen.add(id)
    out.push(id)
  }
  return out
}
