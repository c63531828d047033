// The SOCKS instance view in a real browser against the real service: an
// instance is added through the dialog (the open-port warning comes and goes
// with authentication), a clash with the main port is refused with the
// service's message, a probe switches the instance to its backup node, and
// the instance is deleted. The nodes point at loopback ports of this test:
// one listening, one closed.
import assert from 'node:assert/strict'
import net from 'node:net'
import { after, before, test } from 'node:test'
import {
  Service,
  assertLoopbackOnly,
  desktop,
  freePort,
  launchBrowser,
  pick as pickIn,
  selectsClosed,
  shoot,
  tempDir,
} from './harness.mjs'

const INITIAL = 'first-pw-5521'
const PASSWORD = 'changed-pw-5521'

let service
let browser
let page
let listener
let instancePort
const nodes = {}

async function apiAs(cookie, csrf, method, path, body) {
  const r = await fetch(`${service.url}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json', Cookie: cookie, 'X-CSRF-Token': csrf },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return { status: r.status, body: await r.json() }
}

before(async () => {
  assertLoopbackOnly()
  service = new Service({ dataDir: tempDir('vostrel-socks-'), port: await freePort(), password: INITIAL })
  await service.start()
  const login = await fetch(`${service.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: INITIAL }),
  })
  const { csrf_token: csrf } = await login.json()
  const cookie = login.headers.get('set-cookie').split(';')[0]
  const changed = await apiAs(cookie, csrf, 'POST', '/api/password', { current_password: INITIAL, new_password: PASSWORD })
  assert.equal(changed.status, 200)

  // A node whose server answers, and one whose port is closed.
  listener = net.createServer((s) => s.destroy())
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve))
  const closed = await freePort()
  const relogin = await fetch(`${service.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: PASSWORD }),
  })
  const csrf2 = (await relogin.json()).csrf_token
  const cookie2 = relogin.headers.get('set-cookie').split(';')[0]
  for (const [name, port] of [['dead-node', closed], ['alive-node', listener.address().port]]) {
    const node = { name, protocol: 'shadowsocks', address: '127.0.0.1', port, method: 'aes-128-gcm', password: 'pw' }
    const r = await apiAs(cookie2, csrf2, 'POST', '/api/nodes', node)
    assert.equal(r.status, 201, JSON.stringify(r.body))
    nodes[name] = r.body.node.id
  }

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
  listener?.close()
})

const dialog = (title) => page.locator('.el-dialog', { has: page.locator('.el-dialog__title', { hasText: title }) })
const row = (text) => page.locator('[data-test=socks-row]').filter({ hasText: text })
const toast = (text) => page.locator('.el-message', { hasText: text }).first().waitFor()

const popupsClosed = () => selectsClosed(page)
const pick = (selectLocator, optionText) => pickIn(page, selectLocator, optionText)

// A multiple choice stays open after a pick: a click on the dialog's title closes it.
async function pickMany(selectLocator, optionText, d) {
  await selectLocator.click()
  await page.locator('.el-select__popper:visible .el-select-dropdown__item', { hasText: optionText }).first().click()
  await d.locator('.el-dialog__title').click()
  await popupsClosed()
}

test('an instance is added from the defaults; an open port without an account is warned about', async () => {
  await page.getByRole('link', { name: 'Socks' }).click()
  await page.waitForURL('**/socks')
  await page.getByText('暂无 Socks 实例').waitFor()

  await page.getByRole('button', { name: '添加实例' }).click()
  const d = dialog('添加实例')
  await d.waitFor()
  const port = d.locator('[data-test=socks-port]')
  assert.equal(await port.count(), 1)
  assert.equal(await port.locator('.el-input-number input').inputValue(), '2100')
  assert.match(await port.locator('.el-select').nth(0).innerText(), /SOCKS5/)
  assert.match(await port.locator('.el-select').nth(1).innerText(), /仅本机 127\.0\.0\.1/)
  assert.match(await d.locator('[data-test=socks-core]').innerText(), /自动（随主引擎）/)

  // A second port starts on a number the list does not hold yet.
  await d.getByRole('button', { name: '添加端口' }).click()
  assert.equal(await port.count(), 2)
  assert.equal(await port.nth(1).locator('.el-input-number input').inputValue(), '2101')
  await port.nth(1).getByRole('button', { name: '移除' }).click()
  assert.equal(await port.count(), 1)

  // Saving without a valid port is refused in the browser.
  await d.locator('[data-test=socks-name]').fill('kid-tablet')
  await pick(d.locator('[data-test=socks-node]'), 'dead-node')
  await port.locator('.el-input-number input').fill('')
  await d.getByRole('button', { name: '保存' }).click()
  await toast('请为每个端口输入有效端口号（1-65535）')

  instancePort = await freePort()
  await port.locator('.el-input-number input').fill(String(instancePort))
  await pick(port.locator('.el-select').nth(1), '所有网卡 0.0.0.0')
  await d.locator('[data-test=socks-warning]').getByText('⚠ 公网监听未启用认证，存在被扫描滥用风险').waitFor()
  await shoot(page, 'socks-dialog')
  await port.locator('.el-checkbox', { hasText: '认证' }).click()
  await d.locator('[data-test=socks-warning]').waitFor({ state: 'detached' })
  await port.getByPlaceholder('用户名').fill('tablet')
  await port.getByPlaceholder('密码').fill('pw-1234')
  await d.locator('[data-test=socks-auto]').click()
  await pickMany(d.locator('[data-test=socks-backups]'), 'alive-node', d)
  await d.getByRole('button', { name: '保存' }).click()
  await toast('实例已创建，重启代理后生效')
  const r = row('kid-tablet')
  await r.waitFor()
  assert.equal((await r.locator('[data-test=socks-ports]').innerText()).trim(), `SOCKS5 :${instancePort}`)
  assert.equal(await r.locator('[data-test=socks-lock]').count(), 1)
  assert.match(await r.innerText(), /dead-node/)
})

test('a port of the main engine is refused with the service message', async () => {
  await row('kid-tablet').getByRole('button', { name: '编辑' }).click()
  const d = dialog('编辑实例')
  await d.waitFor()
  assert.equal(await d.locator('[data-test=socks-port] .el-input-number input').inputValue(), String(instancePort))
  await d.getByRole('button', { name: '添加端口' }).click()
  await d.locator('[data-test=socks-port]').nth(1).locator('.el-input-number input').fill('1080')
  await d.getByRole('button', { name: '保存' }).click()
  await toast('端口 1080 与本地基础设施端口冲突（主引擎 SOCKS/HTTP 或服务端实例）')
  await d.getByRole('button', { name: '取消' }).click()
})

test('a probe switches the instance to its backup, which the row then shows', async () => {
  await page.getByRole('button', { name: '全部探测' }).click()
  await toast('探测完成')
  const r = row('kid-tablet')
  await r.locator('[data-test=socks-probe]', { hasText: '已切换' }).waitFor()
  await r.getByText('→ alive-node').waitFor()
  await shoot(page, 'socks')
  await page.emulateMedia({ colorScheme: 'dark' })
  await shoot(page, 'socks-dark')
  await r.getByRole('button', { name: '编辑' }).click()
  const d = dialog('编辑实例')
  await d.waitFor()
  await shoot(page, 'socks-dialog-dark')
  await d.getByRole('button', { name: '取消' }).click()
  await d.waitFor({ state: 'hidden' })
  await page.emulateMedia({ colorScheme: 'light' })
})

test('deleting an instance', async () => {
  await row('kid-tablet').getByRole('button', { name: '删除' }).click()
  const box = page.locator('.el-message-box')
  await box.filter({ hasText: '确认删除实例 kid-tablet' }).waitFor()
  await box.getByRole('button', { name: '确定' }).click()
  await toast('已删除')
  await page.getByText('暂无 Socks 实例').waitFor()
})
