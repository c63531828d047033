import { describe, expect, test } from 'vitest'
import { checkForm, exposed, newInstance, newPort, portParts, portsInUse, probeTag, toForm, toRecord } from '../../src/views/socks/socksForm.js'

describe('socks instance form', () => {
  test('a stored instance goes through the dialog and back unchanged in what it does not show', () => {
    const stored = {
      id: '0123456789abcdef',
      name: 'kid',
      enabled: true,
      node_id: 'n1',
      backup_ids: ['n2', 'n1'],
      ports: [
        { port: 2100, protocol: 'socks5', listen: '127.0.0.1', auth: { enabled: true, users: [{ username: 'u', password: 'p' }] } },
        { port: 2101, protocol: 'http', listen: '::' },
      ],
      auto_switch: true,
      probe_url: 'https://probe.test/generate_204',
      interval_sec: 45,
      current_node_id: 'n2',
      core: 'singbox',
    }
    const record = toRecord(toForm(stored), stored)
    expect(record.id).toBeUndefined()
    expect(record.probe_url).toBe(stored.probe_url)
    expect(record.interval_sec).toBe(45)
    expect(record.current_node_id).toBe('n2')
    expect(record.backup_ids).toEqual(['n2']) // the bound node is no backup of itself
    expect(record.core).toBe('singbox')
    expect(toForm({ ...stored, core: '' }).core).toBe('auto')
    expect(toRecord(toForm({ ...stored, core: undefined }), stored).core).toBe('')
    expect(record.ports).toEqual([
      { port: 2100, protocol: 'socks5', listen: '127.0.0.1', auth: { enabled: true, users: [{ username: 'u', password: 'p' }] } },
      { port: 2101, protocol: 'http', listen: '::' },
    ])
  })

  test('checks, the exposure warning, labels and probe tags', () => {
    const f = toForm(newInstance())
    f.ports = newInstance().ports
    expect(checkForm({ ...f, name: ' ' })).toBe('请输入名称')
    expect(checkForm({ ...f, name: 'a' })).toBe('请选择绑定节点')
    expect(checkForm({ ...f, name: 'a', node_id: 'n', ports: [{ port: 0 }] })).toBe('请为每个端口输入有效端口号（1-65535）')
    expect(checkForm({ ...f, name: 'a', node_id: 'n', ports: [] })).toBe('请为每个端口输入有效端口号（1-65535）')
    expect(checkForm({ ...f, name: 'a', node_id: 'n' })).toBe('')

    expect(exposed({ listen: '0.0.0.0', auth: false })).toBe(true)
    expect(exposed({ listen: '0.0.0.0', auth: true })).toBe(false)
    expect(exposed({ listen: '0.0.0.0', auth: { enabled: true } })).toBe(false)
    expect(exposed({ listen: '127.0.0.1', auth: false })).toBe(false)

    expect(portParts({ ports: [{ port: 1, protocol: 'socks5', auth: { enabled: true } }, { port: 2, protocol: 'http' }] })).toEqual([
      { text: 'SOCKS5 :1', locked: true },
      { text: 'HTTP :2', locked: false },
    ])
    expect(probeTag(undefined)).toBeNull()
    expect(probeTag({ ok: true, switched: true }).text).toBe('已切换')
    expect(probeTag({ ok: true }).text).toBe('可达')
    expect(probeTag({ ok: false }).text).toBe('不可达')
  })

  test('a new port row proposes the first port from 2100 that neither the rows nor other instances use', () => {
    const instances = [
      { id: 'a', ports: [{ port: 2100 }, { port: 2102 }] },
      { id: 'b', ports: [{ port: 2101 }] },
      { id: 'c' },
    ]
    // Editing "a": its stored ports are the rows, which may have changed.
    const rows = [{ port: 2100 }, { port: 2103 }]
    const taken = portsInUse(instances, 'a', rows)
    expect(taken.sort()).toEqual([2100, 2101, 2103])
    expect(newPort(taken).port).toBe(2102)
    expect(newPort([2100, 2101, 2102, 2103]).port).toBe(2104)
    expect(newPort().port).toBe(2100)
    expect(newInstance(portsInUse(instances, '', [])).ports[0].port).toBe(2103)
    expect(newPort([2100])).toEqual({ port: 2101, protocol: 'socks5', listen: '127.0.0.1', auth: false, users: [] })
  })
})
