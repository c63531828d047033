// Toasts and confirmations, the same in every view. Texts from the server are
// always shown as text, never as markup.
import { ElMessage, ElMessageBox } from 'element-plus'
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/message-box/style/css'
import { errorText } from './api.js'

function toast(type, message) {
  ElMessage({ type, message: String(message), showClose: true, grouping: true, duration: type === 'error' ? 5000 : 3000 })
}

export const toastOk = (message) => toast('success', message)
export const toastWarn = (message) => toast('warning', message)
export const toastInfo = (message) => toast('info', message)
// A failed call: the server's text, else the fallback of the action.
export const toastError = (err, fallback) => toast('error', errorText(err, fallback))

// Resolves to true when the user confirms.
export async function confirmAction(message, { title = '确认', confirmText = '确定', danger = true } = {}) {
  try {
    await ElMessageBox.confirm(String(message), title, {
      confirmButtonText: confirmText,
      cancelButtonText: '取消',
      type: danger ? 'warning' : 'info',
      confirmButtonClass: danger ? 'el-button--danger' : '',
      autofocus: false,
    })
    return true
  } catch {
    return false
  }
}

// Copies text; falls back to a hidden text area where the clipboard API is
// missing (plain http to a router's LAN address is not a secure context).
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text)
      return true
    } catch {
      // fall through to the old way
    }
  }
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.appendChild(area)
  area.select()
  let ok = false
  try {
    ok = document.execCommand('copy')
  } catch {
    ok = false
  }
  area.remove()
  return ok
}
