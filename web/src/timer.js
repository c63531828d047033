// Runs `fn` every `ms` milliseconds until the returned stop is called. A run
// never overlaps the previous one: slow replies delay the next tick instead
// of piling up requests on a small router.
export function every(ms, fn) {
  let timer = null
  let stopped = false
  const tick = async () => {
    if (stopped) return
    try {
      await fn()
    } catch {
      // background refreshes fail silently
    } finally {
      if (!stopped) timer = setTimeout(tick, ms)
    }
  }
  timer = setTimeout(tick, ms)
  return () => {
    stopped = true
    clearTimeout(timer)
  }
}
