import { describe, expect, it } from 'vitest'
import {
  ALL,
  MANUAL,
  addMembers,
  delayView,
  filterNodes,
  loadDelays,
  runningIds,
  saveDelays,
  selectionState,
  sortNodes,
  splitForTCP,
  stampResults,
  subscriptionOf,
  tabsOf,
  toggleAll,
  withMain,
} from '../../src/views/nodes/nodeList.js'

const node = (id, name, protocol = 'vless', address = `${id}.example.net`) => ({ id, name, protocol, address, port: 443 })
const nodes = [
  node('a', 'HK Premium 01', 'vless', 'hk.example.com'),
  node('b', 'hk-lite', 'trojan', '10.0.0.1'),
  node('c', 'Japan 10', 'vless', 'JP.Example.NET'),
  node('d', '东京 ÄB', 'hysteria2', '127.0.0.2'),
  node('e', 'Japan 9', 'tuic'),
  { id: 'g', name: 'auto', protocol: '_urltest', urltest_nodes: ['a'] },
]
const subs = [
  { id: 's1', name: 'one', node_ids: ['a', 'c'] },
  { id: 's2', name: 'two', node_ids: ['b'] },
  { id: 's3', name: 'empty', node_ids: null },
]
const owner = subscriptionOf(subs)
const ids = (list) => list.map((n) => n.id)

describe('filterNodes', () => {
  it('keeps what the tab, the search and the protocol allow, in stored order', () => {
    const cases = [
      [{}, ['a', 'b', 'c', 'd', 'e', 'g']],
      [{ q: 'hk' }, ['a', 'b']],
      [{ q: 'HK' }, ['a', 'b']],
      [{ q: '  hk ' }, ['a', 'b']], // the box's blanks around the text do not count
      [{ q: 'example.net' }, ['c', 'e']], // addresses, folded
      [{ q: '东京' }, ['d']],
      [{ q: 'Ä' }, ['d']],
      [{ q: 'ä' }, []], // A-Z only, as the service folds
      [{ protocol: 'vless' }, ['a', 'c']],
      [{ tab: 's1' }, ['a', 'c']],
      [{ tab: 's3' }, []],
      [{ tab: MANUAL }, ['d', 'e', 'g']],
      [{ tab: 's1', q: 'japan' }, ['c']],
      [{ tab: MANUAL, protocol: 'tuic', q: 'JAPAN' }, ['e']],
    ]
    for (const [query, want] of cases) expect(ids(filterNodes(nodes, query, owner)), JSON.stringify(query)).toEqual(want)
  })

  it('gives one tab per subscription with counts, the hand-made ones last', () => {
    expect(tabsOf(nodes, subs, owner).map((t) => [t.key, t.label, t.count])).toEqual([
      [ALL, '全部', 6],
      ['s1', 'one', 2],
      ['s2', 'two', 1],
      ['s3', 'empty', 0],
      [MANUAL, '手动添加', 3],
    ])
    // Every node from a subscription: no empty hand-made tab.
    const only = nodes.slice(0, 3).filter((n) => owner.has(n.id))
    expect(tabsOf(only, subs, owner).map((t) => t.key)).toEqual([ALL, 's1', 's2', 's3'])
  })
})

describe('sortNodes', () => {
  it('sorts by name naturally, by delay fastest first, or keeps the stored order', () => {
    // Numbers by value ("Japan 9" before "Japan 10"), case not splitting the hk names apart.
    expect(ids(sortNodes(nodes, 'name'))).toEqual(['d', 'g', 'a', 'b', 'e', 'c'])
    const delays = { a: { delay_ms: 300 }, b: { error: 'i/o timeout' }, c: { delay_ms: 20 }, e: { delay_ms: 20 } }
    // Measured first (ties in stored order), then failed, then never measured.
    expect(ids(sortNodes(nodes, 'delay', delays))).toEqual(['c', 'e', 'a', 'b', 'd', 'g'])
    expect(ids(sortNodes(nodes, 'created'))).toEqual(ids(nodes))
    expect(sortNodes(nodes, 'created')).not.toBe(nodes)
  })
})

describe('selection', () => {
  it('selects all of the shown nodes and leaves the others as they were', () => {
    const shown = filterNodes(nodes, { q: 'hk' }, owner)
    let sel = new Set(['e'])
    expect(selectionState(shown, sel)).toEqual({ all: false, some: false, count: 0 })
    sel = toggleAll(shown, sel, true)
    expect([...sel].sort()).toEqual(['a', 'b', 'e'])
    expect(selectionState(shown, sel)).toEqual({ all: true, some: false, count: 2 })
    sel.delete('a')
    expect(selectionState(shown, sel)).toEqual({ all: false, some: true, count: 1 })
    sel = toggleAll(shown, sel, false)
    expect([...sel]).toEqual(['e'])
    expect(selectionState([], sel).all).toBe(false)
  })

  it('leaves UDP-only protocols and groups out of a TCP test', () => {
    const { testable, skipped } = splitForTCP(nodes)
    expect(ids(testable)).toEqual(['a', 'b', 'c'])
    expect(ids(skipped)).toEqual(['d', 'e', 'g'])
  })

  it('adds members to a group once each, never the group itself', () => {
    expect(addMembers(['a'], ['b', 'a', 'g', 'b'], 'g')).toEqual(['a', 'b'])
    expect(addMembers(null, ['c'])).toEqual(['c'])
  })
})

describe('delay results', () => {
  it('reads refused, timed out and measured results', () => {
    const cases = [
      [undefined, '-', 'info'],
      [{ delay_ms: 42 }, '42 ms', 'success'],
      [{ delay_ms: 200 }, '200 ms', 'warning'],
      [{ delay_ms: 0 }, '0 ms', 'success'],
      [{ error: 'dial tcp 127.0.0.1:9: connect: connection refused' }, '拒绝', 'danger'],
      [{ error: 'dial tcp 127.0.0.1:9: i/o timeout' }, '超时', 'danger'],
      [{ error: '超时' }, '超时', 'danger'],
    ]
    for (const [r, text, type] of cases) expect(delayView(r), JSON.stringify(r)).toEqual({ text, type })
  })

  it('stamps each result with its mode and time and keeps them in the session', () => {
    const stamped = stampResults({ a: { delay_ms: 5 }, b: { error: 'x' }, c: 'junk' }, 'tcp', 1000)
    expect(stamped).toEqual({ a: { delay_ms: 5, mode: 'tcp', at: 1000 }, b: { error: 'x', mode: 'tcp', at: 1000 } })
    const store = new Map()
    const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) }
    expect(loadDelays(storage)).toEqual({})
    saveDelays(stamped, storage)
    expect(loadDelays(storage)).toEqual(stamped)
    store.set('vostrel.nodeDelays', '[1]')
    expect(loadDelays(storage)).toEqual({})
    store.set('vostrel.nodeDelays', '{bad')
    expect(loadDelays(storage)).toEqual({})
  })
})

describe('the running proxy', () => {
  it('finds the main node and its members, and a switch keeps the members', () => {
    const list = [...nodes, node('a2', 'HK Premium 01')]
    expect(runningIds({ running: false, node_id: 'a' }, list)).toEqual([])
    const status = { running: true, node_id: 'c', node_name: 'Japan 10', nodes: ['Japan 10', 'HK Premium 01', 'hk-lite', 'gone'] }
    const running = runningIds(status, list)
    expect(running).toEqual(['c', 'a', 'b'])
    expect(withMain('b', running)).toEqual(['b', 'c', 'a'])
    expect(withMain('d', running)).toEqual(['d', 'c', 'a', 'b'])
    expect(runningIds({ running: true, node_id: 'c', nodes: ['Japan 10'] }, list)).toEqual(['c'])
  })
})
