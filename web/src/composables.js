import { onBeforeUnmount, onMounted, ref, shallowRef } from 'vue'
import { api, listOf } from './api.js'
import { every } from './timer.js'
import { confirmAction, toastError, toastOk, toastWarn } from './ui.js'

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

// The records of one kind kept under `path` (such as /api/servers, answering
// { servers: [...] } under `key`): the list as last loaded, and the save and
// removal every record view does alike. Each call toasts its outcome and
// loads the list again afterwards. `texts` holds the view's words: `loadFailed`,
// `added`, and `updated` (a text, or a function of the record's id).
// `loaded(list)` runs after each successful load.
export function useRecordList(path, key, texts = {}, loaded = null) {
  const items = shallowRef([])
  const at = (id) => `${path}/${encodeURIComponent(id)}`

  async function load() {
    try {
      const r = await api.get(path)
      items.value = listOf(r[key])
    } catch (err) {
      toastError(err, texts.loadFailed ?? '加载失败')
      return false
    }
    if (loaded) await loaded(items.value)
    return true
  }

  // Adds `record` when `id` is empty, else replaces the record `id`. True
  // once stored; a warning in the reply is shown besides.
  async function save(id, record) {
    let reply
    try {
      reply = id ? await api.put(at(id), record) : await api.post(path, record)
    } catch (err) {
      toastError(err, '保存失败')
      return false
    }
    const updated = typeof texts.updated === 'function' ? texts.updated(id) : texts.updated
    toastOk((id ? updated : texts.added) ?? '已保存')
    if (typeof reply.warning === 'string' && reply.warning) toastWarn(reply.warning)
    load()
    return true
  }

  // Deletes the record `id` once `question` is confirmed; true when deleted.
  async function remove(id, question) {
    if (!(await confirmAction(question))) return false
    try {
      await api.del(at(id))
      toastOk('已删除')
      return true
    } catch (err) {
      toastError(err, '删除失败')
      return false
    } finally {
      load()
    }
  }

  return { items, load, save, remove }
}
