import { describe, expect, it } from 'vitest'
import { checkNewPassword, delayTag, formatUpdateLog, splitComma, splitLines, validPort } from '../../src/checks.js'
import { fieldsFor, newNode, toForm, toRecord } from '../../src/views/nodes/nodeForm.js'

describe('checkNewPassword', () => {
  it('applies the three checks in order', () => {
    const cases = [
      // current, next, confirm, message
      ['tangle58', 'short', 'other', '新密码长度不得少于 8 位'],
      ['tangle58', '密码密码密码密', '密码密码密码密', '新密码长度不得少于 8 位'], // 7 characters, 21 bytes
      ['tangle58', 'longenough', 'different', '两次输入的密码不一致'],
      ['tangle58', 'tangle58', 'tangle58', '新密码不能与初始密码相同'],
      ['tangle58', 'new-secret', 'new-secret', ''],
      ['tangle58', '密码密码密码密码', '密码密码密码密码', ''],
    ]
    for (const [current, next, confirm, message] of cases) {
      expect(checkNewPassword(current, next, confirm), next).toBe(message)
    }
  })
})

describe('delayTag', () => {
  it('colours by the measured delay', () => {
    const cases = [
      [undefined, '-', 'info'],
      [{ delay_ms: 0 }, '0 ms', 'success'],
      [{ delay_ms: 149 }, '149 ms', 'success'],
      [{ delay_ms: 150 }, '150 ms', 'warning'],
      [{ delay_ms: 399 }, '399 ms', 'warning'],
      [{ delay_ms: 400 }, '400 ms', 'danger'],
      [{ error: 'dial tcp: connection refused' }, '超时', 'danger'],
      [{}, '超时', 'danger'],
    ]
    for (const [result, text, type] of cases) {
      expect(delayTag(result), JSON.stringify(result)).toEqual({ text, type })
    }
  })
})

describe('small rules', () => {
  it('checks ports and splits lists', () => {
    expect([0, 1, 65535, 65536, null, 1.5, '80'].map(validPort)).toEqual([false, true, true, false, false, false, false])
    expect(splitLines('a\n\n  b \r\n')).toEqual(['a', 'b'])
    expect(splitComma(' x, ,y,')).toEqual(['x', 'y'])
  })

  it('formats the update log', () => {
    const text = formatUpdateLog([
      { name: 'gfwlist', success: true, lines: 3, log: ['开始更新 gfwlist（1 个源）', '更新成功，共 3 条'] },
      { name: 'geoip', success: false, error: '下载失败: 404', log: ['开始下载 geoip (源: x)'] },
      { name: 'geo2rule', success: false },
    ])
    expect(text).toBe(
      '[gfwlist] 成功\n  开始更新 gfwlist（1 个源）\n  更新成功，共 3 条\n[geoip] 失败: 下载失败: 404\n  开始下载 geoip (源: x)\n[geo2rule] 失败',
    )
  })
})

describe('node form', () => {
  it('sends only what a new node of the protocol uses', () => {
    const form = toForm({ ...newNode(), name: ' n ', address: ' 1.2.3.4 ', uuid: 'u', password: 'stale' })
    const sent = JSON.parse(JSON.stringify(toRecord(form, null)))
    expect(sent).toEqual({
      name: 'n',
      address: '1.2.3.4',
      port: 443,
      core: '',
      uuid: 'u',
      network: 'tcp',
      security: 'tls',
      fingerprint: 'chrome',
      protocol: 'vless',
    })
  })

  it('keeps members the dialog does not show when editing', () => {
    const stored = { id: 'abc', name: 'n', protocol: 'trojan', address: 'h', port: 1, password: 'p', mux: true, mux_type: 'h2mux' }
    const form = toForm(stored)
    form.password = 'q'
    const record = toRecord(form, stored)
    expect(record.mux).toBe(true)
    expect(record.mux_type).toBe('h2mux')
    expect(record.password).toBe('q')
    expect(record.id).toBe('abc')
  })

  it('sends a Shadowsocks plugin with its options, and neither once they no longer apply', () => {
    const stored = { id: 'p1', name: 's', protocol: 'shadowsocks', address: 'h', port: 8388, password: 'p', method: 'aes-256-gcm', plugin: 'obfs-local', plugin_opts: 'obfs=tls;obfs-host=a.example' }
    const cases = [
      // what the dialog changes, plugin and options sent
      [{}, 'obfs-local', 'obfs=tls;obfs-host=a.example'],
      [{ plugin: 'v2ray-plugin', plugin_opts: ' tls;host=b.example;path=/ws ' }, 'v2ray-plugin', 'tls;host=b.example;path=/ws'],
      [{ plugin: '' }, '', ''],
      [{ protocol: 'trojan' }, '', ''],
    ]
    for (const [change, plugin, opts] of cases) {
      const form = Object.assign(toForm(stored), change)
      const record = toRecord(form, stored)
      expect([record.plugin, record.plugin_opts], JSON.stringify(change)).toEqual([plugin, opts])
    }
    // A node stored without a plugin opens with 无 chosen, and a new one of
    // another protocol carries neither member.
    expect(toForm({ protocol: 'shadowsocks' }).plugin).toBe('')
    expect(fieldsFor('shadowsocks')).toEqual(expect.arrayContaining(['plugin', 'plugin_opts']))
    expect(fieldsFor('ss-rust')).not.toContain('plugin')
    expect(toRecord(toForm(newNode()), null)).not.toHaveProperty('plugin')
  })

  it('turns group members into lists', () => {
    const form = toForm({ protocol: '_urltest', name: 'g', urltest_nodes: ['a', 'b'] })
    expect(form.urltest_nodes).toEqual(['a', 'b']) // picked from the list, never typed
    form.urltest_nodes.push('c')
    expect(toRecord(form, null).urltest_nodes).toEqual(['a', 'b', 'c'])
    expect(fieldsFor('_urltest')).not.toContain('port')
  })
})
