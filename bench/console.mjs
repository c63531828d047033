// Console benchmark: the gzip size of the build, of what the dashboard loads
// on a first visit, and the dashboard's first contentful paint after login,
// all on loopback against the built service.
// Usage: node bench/console.mjs [runs]   (VOSTREL_BIN picks the binary;
// default build-static/vostrel, else build/vostrel)
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
import { Service, freePort, launchBrowser, repoDir, tempDir } from '../web/tests/browser/harness.mjs'

const runs = Number(process.argv[2] ?? 10)
if (!process.env.VOSTREL_BIN) {
  const stat = path.join(repoDir, 'build-static/vostrel')
  process.env.VOSTREL_BIN = fs.existsSync(stat) ? stat : path.join(repoDir, 'build/vostrel')
}
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`

// The whole dist/, each file compressed as the build stores it.
const dist = path.join(repoDir, 'web/dist')
let raw = 0
let gz = 0
const gzOf = new Map()
for (const rel of fs.readdirSync(dist, { recursive: true })) {
  const file = path.join(dist, rel)
  if (!fs.statSync(file).isFile()) continue
  const data = fs.readFileSync(file)
  const size = zlib.gzipSync(data, { level: 9 }).length
  raw += data.length
  gz += size
  gzOf.set('/' + rel.split(path.sep).join('/'), size)
}
console.log(`dist/: ${gzOf.size} files, ${kib(raw)} raw, ${kib(gz)} gzip`)

const password = 'bench-password-1'
const service = new Service({ dataDir: tempDir('vostrel-bench-'), port: await freePort(), password })
await service.start()
const api = async (p, body, headers = {}) => {
  const res = await fetch(service.url + p, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify(body),
  })
  return { res, json: await res.json() }
}
// Past the forced password change, as a user's later visits are.
let login = await api('/api/login', { username: 'admin', password })
const cookie0 = login.res.headers.get('set-cookie').split(';')[0]
await api('/api/password', { current_password: password, new_password: password + 'x' }, { Cookie: cookie0, 'X-CSRF-Token': login.json.csrf_token })

const browser = await launchBrowser()
const fcp = []
const clickToCard = []
const shown = []
let firstVisit = null
try {
  for (let i = 0; i < runs; i++) {
    // A fresh profile each time: nothing cached.
    const context = await browser.newContext({ baseURL: service.url })
    const page = await context.newPage()
    await page.goto('/login')
    await page.getByPlaceholder('admin').fill('admin')
    await page.getByPlaceholder('初始密码见服务启动日志').fill(password + 'x')
    const t0 = Date.now()
    await page.getByRole('button', { name: '登录' }).click()
    await page.locator('[data-test=proxy-state]').waitFor()
    clickToCard.push(Date.now() - t0)
    await context.clearCookies()
    await context.close()

    // The dashboard as its own document, with the session of a fresh login.
    login = await api('/api/login', { username: 'admin', password: password + 'x' })
    const [name, value] = login.res.headers.get('set-cookie').split(';')[0].split('=')
    const fresh = await browser.newContext({ baseURL: service.url })
    await fresh.addCookies([{ name, value, url: service.url }])
    const dash = await fresh.newPage()
    await dash.goto('/')
    await dash.waitForFunction(() => document.querySelector('[data-test=proxy-state]'), null, { polling: 'raf' })
    shown.push(await dash.evaluate(() => performance.now()))
    const m = await dash.evaluate(() => {
      const paint = performance.getEntriesByName('first-contentful-paint')[0]
      const nav = performance.getEntriesByType('navigation')[0]
      const assets = performance
        .getEntriesByType('resource')
        .filter((r) => !new URL(r.name).pathname.startsWith('/api/'))
        .map((r) => ({ path: new URL(r.name).pathname, bytes: r.encodedBodySize }))
      return { fcp: paint ? paint.startTime : NaN, doc: nav.encodedBodySize, assets }
    })
    fcp.push(m.fcp)
    if (!firstVisit) firstVisit = m
    await fresh.close()
  }
} finally {
  await browser.close()
  await service.stop()
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const wire = firstVisit.doc + firstVisit.assets.reduce((s, a) => s + a.bytes, 0)
console.log(`dashboard first visit: ${firstVisit.assets.length + 1} files, ${kib(wire)} over the wire (gzip)`)
for (const a of firstVisit.assets) console.log(`  ${a.path} ${kib(a.bytes)}`)
console.log(`dashboard first contentful paint (own document, logged in): median ${median(fcp).toFixed(0)} ms, max ${Math.max(...fcp).toFixed(0)} ms over ${runs} runs`)
console.log(`dashboard's status card shown (own document, logged in): median ${median(shown).toFixed(0)} ms, max ${Math.max(...shown).toFixed(0)} ms`)
console.log(`login click to the dashboard's status shown: median ${median(clickToCard)} ms, max ${Math.max(...clickToCard)} ms`)
