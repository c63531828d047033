// The traffic panel of the dashboard over a fake feed (the service's own
// /api/traffic needs a core with a statistics listener), paused while the tab
// is hidden, its wording when the core gives no figures; the transparent
// mode's per-client totals over a fake status (applying needs nftables); and the 路由测试
// dialog against the real service, explaining the configuration a start of
// the nodes last asked for would build now (no core runs here).
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { assertLoopbackOnly, changeFirstPassword, desktop, freePort, launchBrowser, Service, settle, shoot, tempDir } from './harness.mjs'

const INITIAL = 'first-pw-6631'
const PASSWORD = 'changed-pw-6631'

let service
let browser
let page
let feed = 'figures'
let trafficCalls = 0

function fakeStats() {
  const now = Date.now()
  const t = []
  const cols = { proxy_up: [], proxy_down: [], direct_up: [], direct_down: [], block_up: [], block_down: [] }
  for (let i = 149; i >= 0; i--) {
    t.push(now - i * 2000)
    const w = 150 - i
    cols.proxy_down.push(Math.round(400000 + 300000 * Math.sin(w / 9)))
    cols.proxy_up.push(Math.round(40000 + 20000 * Math.cos(w / 7)))
    cols.direct_down.push(Math.round(150000 + 120000 * Math.sin(w / 13 + 1)))
    cols.direct_up.push(Math.round(15000 + 8000 * Math.sin(w / 5)))
    cols.block_up.push(0)
    cols.block_down.push(0)
  }
  const pair = (up, down) => ({ up, down })
  return {
    core: 'xray',
    interval: 2,
    since: now - 3600000,
    updated: now,
    ring: { t, ...cols },
    rates: {
      all: pair(60000, 700000),
      outbound: { proxy: pair(45000, 512000), direct: pair(15000, 188000), block: pair(0, 0) },
      inbound: { socks: pair(60000, 700000), http: pair(0, 0), transparent: pair(0, 0), instances: {} },
    },
    totals: {
      all: pair(123456789, 9876543210),
      outbound: { proxy: pair(100000000, 8000000000), direct: pair(23456789, 1876543210), block: pair(0, 0) },
      inbound: { socks: pair(123456789, 9876543210), http: pair(0, 0), transparent: pair(0, 0), instances: {} },
    },
  }
}

// What the explainer reads while no core runs: the configuration a start of
// the nodes last asked for would build now (with the custom rules as stored).
async function seedLastStart(dataDir, cookie, csrf) {
  const post = (p, body) =>
    fetch(`${service.url}${p}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Cookie: cookie, 'X-CSRF-Token': csrf },
      body: JSON.stringify(body),
    })
  const node = await post('/api/nodes', {
    name: '测试节点',
    protocol: 'vless',
    address: '192.0.2.10',
    port: 443,
    uuid: '11111111-1111-1111-1111-111111111111',
  })
  assert.equal(node.status, 201)
  const rule = await post('/api/rules', { kind: 'domain', entries: ['domain:direct.example'], action: 'direct', enabled: true })
  assert.equal(rule.status, 201)
  const id = (await node.json()).node.id
  fs.writeFileSync(path.join(dataDir, 'last_start.json'), JSON.stringify({ node_ids: [id] }))
}

before(async () => {
  assertLoopbackOnly()
  const dataDir = tempDir('vostrel-traffic-')
  service = new Service({ dataDir, port: await freePort(), password: INITIAL })
  await service.start()
  browser = await launchBrowser()
  const context = await browser.newContext({ viewport: desktop, baseURL: service.url, locale: 'zh-CN' })
  page = await context.newPage()
  page.on('pageerror', (err) => console.error('page error:', err.message))
  // A running core, and its figures.
  await page.route('**/api/proxy/status', async (route) => {
    const res = await route.fetch()
    const body = await res.json()
    body.status = { ...(body.status ?? {}), running: true, engine: 'xray', node_name: '测试节点', socks_port: 10808, http_port: 10809 }
    await route.fulfill({ response: res, json: body })
  })
  await page.route('**/api/traffic', async (route) => {
    trafficCalls++
    const body = feed === 'figures' ? { ok: true, stats: fakeStats() } : { ok: true, stats: null, reason: '当前核心不提供流量统计' }
    await route.fulfill({ json: body })
  })
  // The first password is changed over the API, as the console would force.
  await changeFirstPassword(service, INITIAL, PASSWORD)
  const again = await fetch(`${service.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: PASSWORD }),
  })
  await seedLastStart(dataDir, again.headers.get('set-cookie').split(';')[0], (await again.json()).csrf_token)
  await page.goto('/login')
  await page.getByPlaceholder('admin').fill('admin')
  await page.getByPlaceholder('初始密码见服务启动日志').fill(PASSWORD)
  await page.getByRole('button', { name: '登录' }).click()
  await page.waitForURL((u) => !u.pathname.startsWith('/login'))
})

after(async () => {
  await browser?.close()
  await service?.stop()
})

test('rates, totals and the 5-minute chart, light and dark, desktop and 375 px', async () => {
  await page.goto('/')
  const proxy = page.locator('[data-test=traffic-proxy]')
  await proxy.waitFor()
  assert.match(await proxy.innerText(), /↓ 500 KiB\/s/)
  assert.match(await proxy.innerText(), /7\.45 GiB/)
  assert.match(await page.locator('[data-test=traffic-direct]').innerText(), /↑ 14\.6 KiB\/s/)
  const points = await page.locator('[data-test=traffic-chart] polyline').evaluateAll((ls) => ls.map((l) => l.getAttribute('points').split(' ').length))
  assert.deepEqual(points, [150, 150, 150, 150])
  await shoot(page, 'dashboard-traffic')
  await page.emulateMedia({ colorScheme: 'dark' })
  await page.reload()
  await proxy.waitFor()
  await settle(page)
  await shoot(page, 'dashboard-traffic-dark')
  await page.emulateMedia({ colorScheme: 'light' })
})

test('a hidden tab asks nothing; a shown one every 2 s', async () => {
  await page.goto('/')
  await page.locator('[data-test=traffic-proxy]').waitFor()
  const hide = (hidden) =>
    page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h })
      document.dispatchEvent(new Event('visibilitychange'))
    }, hidden)
  await hide(true)
  const before = trafficCalls
  await page.waitForTimeout(4500)
  assert.equal(trafficCalls, before)
  await hide(false)
  await page.waitForTimeout(4500)
  assert.ok(trafficCalls - before >= 2, `${trafficCalls - before} reads in 4.5 s`)
})

test('a core without figures says so', async () => {
  feed = 'none'
  await page.goto('/')
  const none = page.locator('[data-test=traffic-none]')
  await none.waitFor()
  assert.equal(await none.innerText(), '当前核心不提供流量统计')
  feed = 'figures'
})

test('路由测试: the chain from DNS to the exit', async () => {
  await page.goto('/')
  await page.locator('[data-test=route-test-open]').click()
  const dialog = page.getByRole('dialog', { name: '路由测试' })
  await dialog.locator('[data-test=route-target]').fill('www.direct.example')
  await dialog.locator('[data-test=route-run]').click()
  const chain = dialog.locator('[data-test=route-chain]')
  await chain.waitFor()
  assert.equal(await dialog.locator('[data-test=route-exit]').innerText(), '直连')
  assert.match(await chain.innerText(), /domain:direct\.example/)
  // The remote DNS server of the default settings resolves it (no DNS rule).
  assert.match(await chain.innerText(), /1\.1\.1\.1/)
  await shoot(page, 'route-test-dialog')

  await dialog.locator('[data-test=route-target]').fill('10.1.2.3')
  await dialog.locator('[data-test=route-run]').click()
  await chain.getByText('10.0.0.0/8').waitFor()
  assert.equal(await dialog.locator('[data-test=route-exit]').innerText(), '直连')

  await dialog.locator('[data-test=route-target]').fill('unmatched.example')
  await dialog.locator('[data-test=route-run]').click()
  await chain.getByText('无匹配规则，走默认出口').waitFor()
  // The exit names the node a start would use, though none runs.
  assert.equal(await dialog.locator('[data-test=route-exit]').innerText(), '代理（测试节点）')

  await page.emulateMedia({ colorScheme: 'dark' })
  await settle(page)
  await shoot(page, 'route-test-dialog-dark')
  await page.emulateMedia({ colorScheme: 'light' })
})

// What the service answers while transparent mode is applied, with `clients`.
function fakeTproxy(clients) {
  const pair = (packets, bytes) => ({ packets, bytes })
  const family = { intercepted: pair(52000, 61000000), dns: pair(800, 64000), bypassed: pair(9000, 7000000), blocked: pair(0, 0) }
  return {
    settings: { ok: true, tproxy: { enabled: true, port: 12345, interfaces: ['br-lan'], udp: true, ipv6: 'proxy', dns_hijack: true } },
    status: {
      ok: true,
      enabled: true,
      status: { applied: true, reason: '', families: { ipv4: true, ipv6: true }, port: 12345, counters: { ipv4: family, ipv6: family }, clients },
    },
  }
}

test('transparent mode: the clients that sent the most, desktop and 375 px, light and dark', async () => {
  const clients = [
    { address: '2001:db8:4860:4860:abcd:ef01:2345:6789', packets: 90210, bytes: 1610612736 },
    { address: '192.168.1.23', packets: 51000, bytes: 734003200 },
    { address: '192.168.1.7', packets: 30500, bytes: 209715200 },
  ]
  for (let i = 0; i < 7; i++) clients.push({ address: `192.168.1.${100 + i}`, packets: 900 - i * 100, bytes: 5242880 - i * 700000 })
  let fake = fakeTproxy(clients)
  await page.route('**/api/tproxy', (route) => route.fulfill({ json: fake.settings }))
  await page.route('**/api/tproxy/status', (route) => route.fulfill({ json: fake.status }))
  try {
    await page.goto('/')
    const rows = page.locator('[data-test=tproxy-client]')
    await rows.first().waitFor()
    assert.equal(await rows.count(), 10)
    assert.match(await rows.first().innerText(), /2001:db8:4860:4860:abcd:ef01:2345:6789[\s\S]*1\.50 GiB · 90210 包/)
    assert.match(await rows.nth(1).innerText(), /192\.168\.1\.23[\s\S]*700 MiB · 51000 包/)
    // Each bar is the client's share of the first's bytes.
    const widths = await page.locator('[data-test=tproxy-client] .bar').evaluateAll((bars) => bars.map((b) => b.style.width))
    assert.deepEqual(widths.slice(0, 3), ['100%', '46%', '13%'])
    // Full pages at desktop width and at 375 px, where the longest address
    // wraps inside the card rather than widening the page.
    await shoot(page, 'tproxy-clients')
    await page.emulateMedia({ colorScheme: 'dark' })
    await settle(page)
    await shoot(page, 'tproxy-clients-dark')
    await page.emulateMedia({ colorScheme: 'light' })

    // Applied, and nobody has sent anything yet.
    fake = fakeTproxy([])
    await page.reload()
    await page.locator('[data-test=tproxy-clients-none]').waitFor()
    assert.equal(await rows.count(), 0)
  } finally {
    await page.unroute('**/api/tproxy')
    await page.unroute('**/api/tproxy/status')
    await page.emulateMedia({ colorScheme: 'light' })
  }
})
