// The dashboard's transparent-proxy card and the settings section of the
// advanced view, against the real service: the switch saves the mode, the
// section saves the lists and shows the service's refusal of a wrong entry.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { assertLoopbackOnly, changeFirstPassword, desktop, freePort, launchBrowser, repoDir, Service, shoot, tempDir, which } from './harness.mjs'

const INITIAL = 'first-pw-5521'
const PASSWORD = 'changed-pw-5521'

let service
let browser
let page

async function apiCall(method, p, body) {
  return page.evaluate(
    async ([method, p, body]) => {
      const s = await (await fetch('/api/session')).json()
      const res = await fetch(p, {
        method,
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': s.csrf_token },
        body: body === undefined ? undefined : JSON.stringify(body),
      })
      return { status: res.status, body: await res.json() }
    },
    [method, p, body],
  )
}

async function apiGet(p) {
  return page.evaluate(async (p) => (await fetch(p)).json(), p)
}

before(async () => {
  assertLoopbackOnly()
  const dataDir = tempDir('vostrel-tproxy-')
  // The supervision tests' stand-in core: it opens the proxy ports and nothing else.
  const cores = path.join(repoDir, 'tests/fixtures/cores')
  fs.mkdirSync(path.join(dataDir, 'bin'))
  fs.mkdirSync(path.join(dataDir, 'fake'))
  fs.copyFileSync(path.join(cores, 'fake-xray.sh'), path.join(dataDir, 'bin/xray'))
  fs.copyFileSync(path.join(cores, 'listen.py'), path.join(dataDir, 'fake/listen.py'))
  fs.chmodSync(path.join(dataDir, 'bin/xray'), 0o755)
  fs.chmodSync(path.join(dataDir, 'fake/listen.py'), 0o755)
  service = new Service({ dataDir, port: await freePort(), password: INITIAL })
  await service.start()
  await changeFirstPassword(service, INITIAL, PASSWORD)

  browser = await launchBrowser()
  const context = await browser.newContext({ viewport: desktop, baseURL: service.url, locale: 'zh-CN' })
  page = await context.newPage()
  page.on('pageerror', (err) => console.error('page error:', err.message))
  await page.goto('/login')
  await page.getByPlaceholder('admin').fill('admin')
  await page.getByPlaceholder('初始密码见服务启动日志').fill(PASSWORD)
  await page.getByRole('button', { name: '登录' }).click()
  await page.waitForURL(service.url + '/')
})

after(async () => {
  await browser?.close()
  await service?.stop()
})

const toast = (text) => page.locator('.el-message', { hasText: text }).first().waitFor()
const configFile = () => JSON.parse(fs.readFileSync(path.join(service.dataDir, 'config.json'), 'utf8'))

test('dashboard: the card shows the mode off, the switch turns it on', async () => {
  const card = page.locator('[data-test=tproxy-card]')
  await card.waitFor()
  assert.equal((await card.locator('[data-test=tproxy-state]').textContent()).trim(), '未生效')
  assert.equal((await card.locator('[data-test=tproxy-reason]').textContent()).trim(), '未开启')
  assert.equal(configFile().tproxy, undefined)
  await shoot(page, 'tproxy-card-off')

  await card.locator('[data-test=tproxy-switch]').click()
  await toast('透明代理已开启')
  assert.equal((await apiGet('/api/tproxy')).tproxy.enabled, true)
  assert.equal(configFile().tproxy.enabled, true)
  // No proxy runs: nothing is applied yet, and the port is not in the status table.
  await card.getByText('启动代理后生效').waitFor()
  assert.equal(await page.locator('[data-test=tproxy-port]').count(), 0)
  await shoot(page, 'tproxy-card-on')
  await page.emulateMedia({ colorScheme: 'dark' })
  await shoot(page, 'tproxy-card-dark')
  await page.emulateMedia({ colorScheme: 'light' })
})

test('settings: the section saves the lists and shows a refusal in the service words', async () => {
  await page.locator('[data-test=tproxy-card]').getByRole('link', { name: '设置' }).click()
  await page.waitForURL('**/advanced#tproxy')
  const section = page.locator('[data-test=tproxy-settings].loaded')
  await section.waitFor()
  const switchOn = await section
    .locator('[data-test=tproxy-enabled]')
    .evaluate((el) => (el.closest('.el-switch') ?? el.querySelector('.el-switch') ?? el).classList.contains('is-checked'))
  assert.equal(switchOn, true)
  // Element Plus puts the attributes of a textarea input on the textarea itself.
  const field = (name) => section.locator(`textarea[data-test=${name}]`)
  assert.equal(await field('tproxy-interfaces').inputValue(), 'br-lan')

  await field('tproxy-bypass').fill('192.168.1.5\n10.0.0.300')
  await section.locator('[data-test=tproxy-save]').click()
  await toast('透明代理绕过的客户端（bypass_clients）无效：10.0.0.300')
  assert.deepEqual((await apiGet('/api/tproxy')).tproxy.bypass_clients, [])

  await field('tproxy-bypass').fill('192.168.1.5\nAA-BB-CC-DD-EE-FF')
  await field('tproxy-interfaces').fill('br-lan\neth1')
  await section.locator('[data-test=tproxy-save]').click()
  await toast('透明代理设置已保存')
  const t = (await apiGet('/api/tproxy')).tproxy
  assert.deepEqual(t.bypass_clients, ['192.168.1.5', 'AA-BB-CC-DD-EE-FF'])
  assert.deepEqual(t.interfaces, ['br-lan', 'eth1'])
  assert.deepEqual(configFile().tproxy.interfaces, ['br-lan', 'eth1'])
  await shoot(page, 'tproxy-settings')
  await page.emulateMedia({ colorScheme: 'dark' })
  await shoot(page, 'tproxy-settings-dark')
  await page.emulateMedia({ colorScheme: 'light' })
})

// In the suite's own network namespace the interception really applies: the
// card then shows it in force with its counters, and the status table the
// transparent port.
test('applied: a transparent start shows the port and the counters', async (t) => {
  if (!which('nft')) return t.skip('nft (nftables) is needed')
  await apiCall('PUT', '/api/tproxy', { interfaces: [] })
  const node = await apiCall('POST', '/api/nodes', {
    name: 'lan',
    protocol: 'vless',
    address: '127.0.0.1',
    port: 443,
    uuid: 'a3482e88-686a-4a58-8126-99c9df64b7bf',
  })
  assert.equal(node.status, 201, JSON.stringify(node.body))
  const started = await apiCall('POST', '/api/proxy/start', { node_id: node.body.node.id })
  assert.equal(started.status, 200, JSON.stringify(started.body))
  await page.goto('/')
  const card = page.locator('[data-test=tproxy-card]')
  await card.locator('[data-test=tproxy-state]', { hasText: '已生效' }).waitFor()
  await card.getByText('端口 12345 · IPv4 + IPv6').waitFor()
  // The IPv6 block counter only in the block mode.
  assert.equal(await card.locator('[data-test=tproxy-counters] > div').count(), 3)
  assert.equal((await page.locator('[data-test=tproxy-port]').textContent()).trim(), '127.0.0.1:12345')
  await shoot(page, 'tproxy-card-applied')
  await page.emulateMedia({ colorScheme: 'dark' })
  await shoot(page, 'tproxy-card-applied-dark')
  await page.emulateMedia({ colorScheme: 'light' })

  // Stopped: nothing in force, no port in the table.
  assert.equal((await apiCall('POST', '/api/proxy/stop', {})).status, 200)
  await card.locator('[data-test=tproxy-state]', { hasText: '未生效' }).waitFor()
  assert.equal(await page.locator('[data-test=tproxy-port]').count(), 0)
})
