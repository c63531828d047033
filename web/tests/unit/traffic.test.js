import { describe, expect, it } from 'vitest'
import { WINDOW_MS, formatBytes, formatRate, niceCeiling, pointsOf, seriesOf } from '../../src/traffic.js'

describe('traffic figures', () => {
  it('writes bytes and rates in short units', () => {
    expect(formatBytes(0)).toBe('0 B')
    expect(formatBytes(1023)).toBe('1023 B')
    expect(formatBytes(1536)).toBe('1.50 KiB')
    expect(formatBytes(50 * 1024 * 1024)).toBe('50.0 MiB')
    expect(formatBytes(-5)).toBe('0 B')
    expect(formatRate(2048)).toBe('2.00 KiB/s')
  })

  it('keeps only the last five minutes of the ring', () => {
    const end = 10 * 60 * 1000
    const ring = { t: [end - WINDOW_MS - 1, end - WINDOW_MS, end - 1000, end], proxy_down: [9, 8, 7, 6] }
    expect(seriesOf(ring, 'proxy_down')).toEqual([
      [end - 1000, 7],
      [end, 6],
    ])
    expect(seriesOf(null, 'proxy_down')).toEqual([])
    expect(seriesOf({ t: [1, 2] }, 'direct_up')).toEqual([])
  })

  it('scales to a round ceiling and maps the newest sample to the right edge', () => {
    expect(niceCeiling(0)).toBe(1024)
    expect(niceCeiling(3100)).toBe(5000)
    expect(niceCeiling(100)).toBe(100)
    const end = WINDOW_MS
    expect(pointsOf([[end, 50], [end - WINDOW_MS / 2, 100]], end, 100, 600, 100)).toBe('600.0,50.0 300.0,0.0')
  })
})
