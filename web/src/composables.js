import { onBeforeUnmount, onMounted, ref } from 'vue'
import { every } from './timer.js'

// True while the media query matches; follows changes.
export function useMedia(query) {
  const matches = ref(false)
  let list = null
  const update = () => {
    matches.value = list.matches
  }
  list = window.matchMedia(query)
  update()
  onMounted(() => list.addEventListener('change', update))
  onBeforeUnmount(() => list.removeEventListener('change', update))
  return matches
}

// Phone-sized screens: forms put labels above their fields.
export const useNarrow = () => useMedia('(max-width: 640px)')

// Runs `fn` every `ms` milliseconds while the view is shown. start() and
// stop() let a view pause the timer itself; leaving the view always stops it.
export function usePolling(ms, fn) {
  let stopTimer = null
  const stop = () => {
    if (stopTimer) stopTimer()
    stopTimer = null
  }
  const start = () => {
    stop()
    stopTimer = every(ms, fn)
  }
  onBeforeUnmount(stop)
  return { start, stop }
}
