// The provider's quota of a subscription (its userinfo: upload, download and
// total in bytes, expire in Unix seconds, 0 for none) as the console shows it.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']
export const SOON_DAYS = 7

export function formatBytes(n) {
  let v = Number(n) || 0
  let u = 0
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024
    u++
  }
  const digits = u === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 2
  return `${v.toFixed(digits)} ${UNITS[u]}`
}

function pad(n) {
  return String(n).padStart(2, '0')
}

// Null without a quota; else the texts and the state of the bar.
export function quotaView(info, nowMs = Date.now()) {
  if (!info) return null
  const used = (Number(info.upload) || 0) + (Number(info.download) || 0)
  const total = Number(info.total) || 0
  const view = {
    used: formatBytes(used),
    total: total > 0 ? formatBytes(total) : '',
    percent: total > 0 ? Math.min(100, Math.round((used / total) * 1000) / 10) : null,
    expiry: '',
    expired: false,
    soon: false,
  }
  const expire = Number(info.expire) || 0
  if (expire > 0) {
    const d = new Date(expire * 1000)
    view.expiry = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
    const left = expire * 1000 - nowMs
    view.expired = left <= 0
    view.soon = !view.expired && left <= SOON_DAYS * 86400 * 1000
  }
  return view
}
