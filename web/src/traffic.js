// Figures of the traffic card: byte counts and rates in short units, and the
// points of the 5-minute chart from the ring the service keeps.

const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB']

export function formatBytes(n) {
  let v = Number(n)
  if (!Number.isFinite(v) || v < 0) v = 0
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${i === 0 ? v : v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0)} ${units[i]}`
}

export const formatRate = (n) => `${formatBytes(n)}/s`

export const WINDOW_MS = 5 * 60 * 1000

// The ring's columns as series of [t, value] over the last five minutes
// before `now` (the newest sample's time when not given).
export function seriesOf(ring, column, now) {
  const t = Array.isArray(ring?.t) ? ring.t : []
  const v = Array.isArray(ring?.[column]) ? ring[column] : []
  const end = now ?? (t.length ? t[t.length - 1] : 0)
  const out = []
  for (let i = 0; i < t.length && i < v.length; i++) {
    if (t[i] > end - WINDOW_MS && t[i] <= end) out.push([t[i], Number(v[i]) || 0])
  }
  return out
}

// A scale ceiling a little above the highest value, on a 1-2-5 step.
export function niceCeiling(max) {
  if (!(max > 0)) return 1024
  const p = Math.pow(10, Math.floor(Math.log10(max)))
  for (const m of [1, 2, 5, 10]) if (m * p >= max) return m * p
  return 10 * p
}

// SVG polyline points of a series in a width × height box.
export function pointsOf(series, end, ceiling, width, height) {
  const start = end - WINDOW_MS
  return series
    .map(([t, v]) => {
      const x = ((t - start) / WINDOW_MS) * width
      const y = height - (Math.min(v, ceiling) / ceiling) * height
      return `${x.toFixed(1)},${y.toFixed(1)}`
    })
    .join(' ')
}
