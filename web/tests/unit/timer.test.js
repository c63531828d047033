import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { every } from '../../src/timer.js'

describe('every', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('waits for a slow run before counting the next period, and stops for good', async () => {
    let running = 0
    let most = 0
    let runs = 0
    const stop = every(1000, async () => {
      runs++
      running++
      most = Math.max(most, running)
      await new Promise((r) => setTimeout(r, 2500)) // slower than the period
      running--
    })
    expect(runs).toBe(0) // the first run is one period away
    await vi.advanceTimersByTimeAsync(1000)
    expect(runs).toBe(1)
    await vi.advanceTimersByTimeAsync(3000) // the run ends at 3500, the next starts at 4500
    expect(runs).toBe(1)
    await vi.advanceTimersByTimeAsync(600)
    expect(runs).toBe(2)
    expect(most).toBe(1)
    stop()
    await vi.advanceTimersByTimeAsync(10000)
    expect(runs).toBe(2)
  })

  it('keeps going after a failed run', async () => {
    let runs = 0
    const stop = every(100, async () => {
      runs++
      throw new Error('offline')
    })
    await vi.advanceTimersByTimeAsync(350)
    expect(runs).toBe(3)
    stop()
  })
})
