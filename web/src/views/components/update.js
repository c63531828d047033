// Installing or updating one component, shared by the dashboard card and the
// components view: one update at a time per component, a toast either way.
import { ref } from 'vue'
import { api } from '../../api.js'
import { confirmAction, toastError, toastInfo, toastOk } from '../../ui.js'

export function useComponentUpdate(onDone) {
  const busy = ref({}) // name → true while its update runs
  async function update(c) {
    if (busy.value[c.name]) return
    busy.value = { ...busy.value, [c.name]: true }
    toastInfo(`正在下载 ${c.display}，可能需要几分钟……`)
    try {
      const reply = await api.post(`/api/components/${encodeURIComponent(c.name)}/update`)
      const version = reply.component?.version
      toastOk(version ? `${c.display} 已更新（版本 ${version}）` : `${c.display} 已安装`)
      onDone?.()
    } catch (err) {
      toastError(err, '更新失败')
    } finally {
      const next = { ...busy.value }
      delete next[c.name]
      busy.value = next
    }
  }
  return { busy, update }
}

// Going back to the kept previous binary of a component; the service checks
// it against the running configuration and reloads the core on it.
export function useComponentRollback(onDone) {
  const busy = ref({}) // name → true while its rollback runs
  async function rollback(c) {
    if (busy.value[c.name] || !c.previous) return
    const kept = c.previous_version ? `版本 ${c.previous_version}` : '保留的旧版本'
    const ok = await confirmAction(`将 ${c.display} 回滚到${kept}？运行中的核心会在旧版本上重新加载。`, {
      title: '回滚组件',
      confirmText: '回滚',
    })
    if (!ok) return
    busy.value = { ...busy.value, [c.name]: true }
    try {
      const reply = await api.post(`/api/components/${encodeURIComponent(c.name)}/rollback`)
      const version = reply.component?.version
      toastOk(version ? `${c.display} 已回滚到版本 ${version}` : `${c.display} 已回滚`)
      onDone?.()
    } catch (err) {
      toastError(err, '回滚失败')
    } finally {
      const next = { ...busy.value }
      delete next[c.name]
      busy.value = next
    }
  }
  return { busy, rollback }
}

export const actionLabel = (c) => (!c.supported ? '平台不支持' : c.installed ? '更新' : '安装')
