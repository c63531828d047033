import fs from 'node:fs'
import { describe, expect, test } from 'vitest'
import {
  assignmentsFor,
  exitLabel,
  groupTabs,
  initialExits,
  ruleBody,
  ruleForm,
  rulesOfGroup,
  sameGroup,
  swapped,
} from '../../src/views/shunt/shuntForm.js'

const rule = (id, group, order) => ({ id, group, order, remarks: id })

describe('split-routing view', () => {
  test('tabs: the empty group first as default, then the named groups', () => {
    expect(groupTabs(['A', '', 'B'])).toEqual([
      { group: '', label: 'default' },
      { group: 'A', label: 'A' },
      { group: 'B', label: 'B' },
    ])
    expect(groupTabs(undefined)).toEqual([{ group: '', label: 'default' }])
  })

  test('rules of a group by order, case-insensitively, ties in list order', () => {
    const rules = [rule('a2', 'A', 2), rule('b0', 'B', 0), rule('a0', 'a', 0), rule('d0', undefined, 0), rule('a1', 'A', 0)]
    expect(rulesOfGroup(rules, 'A').map((r) => r.id)).toEqual(['a0', 'a1', 'a2'])
    expect(rulesOfGroup(rules, '').map((r) => r.id)).toEqual(['d0'])
  })

  // The service's tests read the same table: one folding on both sides.
  test('groups fold as the service folds them: A-Z only', () => {
    const table = JSON.parse(fs.readFileSync(new URL('../../../tests/fixtures/group-fold.json', import.meta.url), 'utf8'))
    expect(table.cases.length).toBeGreaterThan(0)
    for (const [a, b, same] of table.cases) {
      expect([a, b, sameGroup(a, b)]).toEqual([a, b, same])
      expect([b, a, sameGroup(b, a)]).toEqual([b, a, same])
      expect(rulesOfGroup([rule('r', a, 0)], b).length, `${a} / ${b}`).toBe(same ? 1 : 0)
    }
  })

  test('moves swap neighbours and stop at the ends', () => {
    const list = [rule('x', '', 0), rule('y', '', 1), rule('z', '', 2)]
    expect(swapped(list, 1, -1)).toEqual(['y', 'x', 'z'])
    expect(swapped(list, 1, 1)).toEqual(['x', 'z', 'y'])
    expect(swapped(list, 0, -1)).toBeNull()
    expect(swapped(list, 2, 1)).toBeNull()
  })

  test('the rule form round trip drops blank lines and trims', () => {
    const form = ruleForm({ remarks: ' r ', group: 'G', network: 'tcp', domains: ['a.example', 'b.example'], port: '443' }, 'other')
    expect(form.domains).toBe('a.example\nb.example')
    form.ips = '\n10.0.0.0/8\n\n  # note  \n'
    expect(ruleBody(form)).toEqual({
      remarks: 'r',
      group: 'G',
      network: 'tcp',
      protocol: [],
      inbound: [],
      source: [],
      port: '443',
      domains: ['a.example', 'b.example'],
      ips: ['10.0.0.0/8', '# note'],
    })
    expect(ruleForm(null, 'current').group).toBe('current')
  })

  test('assignments: one per rule of the group, other members kept, unused stays unused', () => {
    const groupRules = [rule('r1', 'G', 0), rule('r2', 'G', 1), rule('r3', 'G', 2)]
    const old = { r1: { node: 'n1', fakedns: true, preproxy: 'p' }, r2: { node: '' }, gone: { node: 'n2' } }
    const exits = initialExits(groupRules, old)
    expect(exits).toEqual({ r1: 'n1', r2: '', r3: '_default' })
    exits.r1 = '_blackhole'
    expect(assignmentsFor(groupRules, exits, old)).toEqual({
      r1: { node: '_blackhole', fakedns: true, preproxy: 'p' },
      r2: { node: '' },
      r3: { node: '_default' },
    })
  })

  test('exit labels', () => {
    const nodes = [{ id: 'n1', name: '香港' }]
    expect(exitLabel('_direct', nodes)).toBe('直连')
    expect(exitLabel('n1', nodes)).toBe('香港')
    expect(exitLabel('n9', nodes)).toBe('n9（已删除）')
  })
})
