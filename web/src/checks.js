// Client-side checks and small text rules of the views, kept apart from the
// components so that they can be tested on their own.
import { listOf } from './api.js'

// The forced password change: the first failing check's message, or ''.
export function checkNewPassword(current, next, confirm) {
  if ([...next].length < 8) return '新密码长度不得少于 8 位'
  if (next !== confirm) return '两次输入的密码不一致'
  if (next === current) return '新密码不能与初始密码相同'
  return ''
}

export function validPort(value) {
  return Number.isInteger(value) && value >= 1 && value <= 65535
}

// The delay tag of a node: its text and colour from a delay-test result
// (undefined when not measured).
export function delayTag(result) {
  if (!result) return { text: '-', type: 'info' }
  if (typeof result.delay_ms === 'number') {
    const ms = result.delay_ms
    return { text: `${ms} ms`, type: ms < 150 ? 'success' : ms < 400 ? 'warning' : 'danger' }
  }
  return { text: '超时', type: 'danger' }
}

// Text area content → list: one entry per line, blank lines dropped.
export function splitLines(text) {
  return String(text ?? '')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '')
}

// "a, b,c" → ["a", "b", "c"].
export function splitComma(text) {
  return String(text ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '')
}

// The update log of a finished rule-list update: one line per result, then
// its own log lines indented by two spaces.
export function formatUpdateLog(results) {
  const out = []
  for (const r of listOf(results)) {
    if (!r || typeof r !== 'object') continue
    let line = `[${r.name ?? ''}] `
    if (r.success === true) line += '成功'
    else line += r.error ? `失败: ${r.error}` : '失败'
    out.push(line)
    for (const l of listOf(r.log)) out.push(`  ${l}`)
  }
  return out.join('\n')
}

// What choosing a DNS preset fills in. Domestic presets fill both servers
// (Alibaba's primary gets Tencent's as the second), remote presets the one
// remote server. The protocol is the best the preset offers: DoH (its URL
// then replaces the first server), DoT, TCP, else UDP.
export function dnsPresetFill(region, preset) {
  const plain = preset.udp || preset.addr || ''
  const proto = preset.doh ? 'doh' : preset.dot ? 'dot' : preset.tcp ? 'tcp' : 'udp'
  const first = proto === 'doh' ? preset.doh : plain
  if (region === 'domestic') {
    return {
      domestic_dns1: first,
      domestic_dns2: plain === '223.5.5.5' ? '119.29.29.29' : plain,
      domestic_proto: proto,
    }
  }
  return { remote_dns: first, remote_proto: proto }
}
