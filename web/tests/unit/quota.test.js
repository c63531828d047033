import { describe, expect, it } from 'vitest'
import { formatBytes, quotaView } from '../../src/views/nodes/quota.js'

describe('formatBytes', () => {
  it('uses binary units with a few significant digits', () => {
    expect(formatBytes(0)).toBe('0 B')
    expect(formatBytes(1023)).toBe('1023 B')
    expect(formatBytes(1536)).toBe('1.50 KB')
    expect(formatBytes(15 * 1024 ** 3)).toBe('15.0 GB')
    expect(formatBytes(200 * 1024 ** 3)).toBe('200 GB')
    expect(formatBytes(3 * 1024 ** 5)).toBe('3.00 PB')
  })
})

describe('quotaView', () => {
  const now = Date.UTC(2027, 0, 1, 12)
  const day = 86400
  const t = Math.floor(now / 1000)

  it('shows nothing without a quota', () => {
    expect(quotaView(null, now)).toBe(null)
  })

  it('adds upload and download against the total', () => {
    const v = quotaView({ upload: 1024 ** 3, download: 3 * 1024 ** 3, total: 16 * 1024 ** 3, expire: 0 }, now)
    expect(v.used).toBe('4.00 GB')
    expect(v.total).toBe('16.0 GB')
    expect(v.percent).toBe(25)
    expect(v.expiry).toBe('')
    expect(v.soon).toBe(false)
  })

  it('has no bar without a total and caps an overrun at 100', () => {
    expect(quotaView({ upload: 5, download: 0, total: 0, expire: 0 }, now).percent).toBe(null)
    expect(quotaView({ upload: 50, download: 60, total: 100, expire: 0 }, now).percent).toBe(100)
  })

  it('marks an expiry within seven days, and one past', () => {
    const cases = [
      [t + 30 * day, false, false],
      [t + 7 * day + 60, false, false],
      [t + 7 * day, true, false],
      [t + 3600, true, false],
      [t - 1, false, true],
    ]
    for (const [expire, soon, expired] of cases) {
      const v = quotaView({ upload: 0, download: 0, total: 1, expire }, now)
      expect([v.soon, v.expired], String(expire)).toEqual([soon, expired])
      expect(v.expiry).toMatch(/^\d{4}-\d{2}-\d{2}$/)
    }
  })
})
