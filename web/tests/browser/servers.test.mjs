// The servers view in a real browser against the real service, with Debian's
// microsocks as the "socks" core: servers are added with the dialog's
// defaults, started, watched through their log, stopped, refused on a port
// clash and deleted.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { assertLoopbackOnly, changeFirstPassword, desktop, freePort, launchBrowser, pick as pickIn, portOpen, Service, shoot, tempDir, waitFor, which } from './harness.mjs'

const INITIAL = 'first-pw-4712'
const PASSWORD = 'changed-pw-4712'
const EVIL_NAME = '<img src=x onerror="window.__pwned=1">服务'
const microsocks = which('microsocks')

let service
let browser
let page
let socksPort

before(async () => {
  assertLoopbackOnly()
  const dataDir = tempDir('vostrel-servers-')
  if (microsocks) {
    fs.mkdirSync(path.join(dataDir, 'bin'), { recursive: true })
    fs.symlinkSync(microsocks, path.join(dataDir, 'bin', 'microsocks'))
  }
  service = new Service({ dataDir, port: await freePort(), password: INITIAL })
  await service.start()
  // The forced first password change is the console test's subject: done here through the API.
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

const dialog = (title) => page.locator('.el-dialog', { has: page.locator('.el-dialog__title', { hasText: title }) })
const row = (text) => page.locator('[data-test=server-row]').filter({ hasText: text })
const toast = (text) => page.locator('.el-message', { hasText: text }).first().waitFor()

const pick = (selectLocator, optionText) => pickIn(page, selectLocator, optionText)

test('a new server starts from the defaults, with a random password and UUID', async () => {
  await page.getByRole('link', { name: '服务端' }).click()
  await page.waitForURL('**/servers')
  await page.getByText('暂无服务端实例').waitFor()

  await page.getByRole('button', { name: '添加服务' }).click()
  const d = dialog('添加服务')
  await d.waitFor()
  assert.equal(await d.locator('[data-test=server-core] .el-select__placeholder').innerText(), 'Xray')
  assert.equal(await d.locator('[data-test=server-protocol] .el-select__placeholder').innerText(), 'vless')
  assert.equal(await d.getByPlaceholder('0.0.0.0').inputValue(), '0.0.0.0')
  assert.equal(await d.locator('[data-test=server-port] input').inputValue(), '8443')
  const user = d.locator('[data-test=server-user]')
  assert.equal(await user.count(), 1)
  assert.equal(await user.getByPlaceholder('用户名').inputValue(), 'user1')
  const pw = await user.getByPlaceholder('密码').inputValue()
  assert.match(pw, /^[a-hjkmnp-zA-HJ-NP-Z2-9]{16}$/)
  assert.match(await user.getByPlaceholder('UUID').inputValue(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  await user.getByRole('button', { name: '随机' }).first().click()
  assert.notEqual(await user.getByPlaceholder('密码').inputValue(), pw)
  // Plain VLESS needs no certificate; Trojan does.
  assert.equal(await d.locator('[data-test=tls-hint]').count(), 0)
  await pick(d.locator('[data-test=server-protocol]'), 'trojan')
  await d.locator('[data-test=tls-hint]').waitFor()
  await d.locator('[data-test=server-name]').fill('socks-one')
  await shoot(page, 'server-dialog')

  // A core offers only its own protocols; microsocks needs no UUID and no certificate.
  await pick(d.locator('[data-test=server-core]'), 'Socks (microsocks)')
  assert.equal(await d.locator('[data-test=server-protocol] .el-select__placeholder').innerText(), 'socks')
  assert.equal(await user.getByPlaceholder('UUID').count(), 0)
  assert.equal(await d.locator('[data-test=tls-hint]').count(), 0)
  socksPort = await freePort()
  await d.getByPlaceholder('0.0.0.0').fill('127.0.0.1')
  await d.locator('[data-test=server-port] input').fill(String(socksPort))
  await d.getByRole('button', { name: '保存' }).click()
  await toast('服务已添加')
  await row('socks-one').waitFor()
  assert.match(await row('socks-one').innerText(), new RegExp(`已停止[\\s\\S]*socks[\\s\\S]*127\\.0\\.0\\.1:${socksPort}[\\s\\S]*1 用户`))

  // A disabled server cannot be started; its name stays text.
  await page.getByRole('button', { name: '添加服务' }).click()
  await d.waitFor()
  await d.locator('[data-test=server-name]').fill(EVIL_NAME)
  await pick(d.locator('[data-test=server-protocol]'), 'vmess')
  await d.locator('.el-switch').click()
  assert.equal(await d.getByRole('switch').isChecked(), false)
  await d.getByRole('button', { name: '保存' }).click()
  await toast('服务已添加')
  const evil = row('onerror')
  await evil.waitFor()
  await evil.getByText('未启用').waitFor()
  assert.ok(await evil.getByRole('button', { name: '启动' }).isDisabled())
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
})

test('a server starts, shows its log, refuses a clashing port and stops', { skip: !microsocks && 'microsocks is not installed' }, async () => {
  const r = row('socks-one')
  await r.getByRole('button', { name: '启动' }).click()
  await toast('服务已启动')
  await r.getByText('运行中').waitFor()
  await waitFor(() => portOpen(socksPort), { what: 'microsocks to listen' })
  await shoot(page, 'servers')

  await r.getByRole('button', { name: '日志' }).click()
  const logs = dialog('服务日志')
  await logs.waitFor()
  await logs.getByText(`服务端已启动: socks-one (socks/socks :${socksPort})`).waitFor()
  await shoot(page, 'server-logs')
  await page.emulateMedia({ colorScheme: 'dark' })
  await shoot(page, 'server-logs-dark')
  await logs.getByRole('button', { name: '关闭', exact: true }).click()
  await logs.waitFor({ state: 'hidden' })
  await shoot(page, 'servers-dark')
  await r.getByRole('button', { name: '编辑' }).click()
  await dialog('编辑服务').waitFor()
  await shoot(page, 'server-dialog-dark')
  await dialog('编辑服务').getByRole('button', { name: '取消' }).click()
  await dialog('编辑服务').waitFor({ state: 'hidden' })
  await page.emulateMedia({ colorScheme: 'light' })
  await logs.waitFor({ state: 'hidden' })

  // The main engine's SOCKS port (1080 by default) is refused with the service's message.
  await r.getByRole('button', { name: '编辑' }).click()
  const d = dialog('编辑服务')
  await d.waitFor()
  await d.locator('[data-test=server-port] input').fill('1080')
  await d.getByRole('button', { name: '保存' }).click()
  await toast('端口 1080 与本地基础设施端口冲突')
  await d.getByRole('button', { name: '取消' }).click()

  await r.getByRole('button', { name: '停止' }).click()
  await toast('服务已停止')
  await r.getByText('已停止').waitFor()
  await waitFor(async () => !(await portOpen(socksPort)), { what: 'microsocks to stop' })

  // A reload shows the state the service holds.
  await r.getByRole('button', { name: '启动' }).click()
  await r.getByText('运行中').waitFor()
  await page.reload()
  await row('socks-one').getByText('运行中').waitFor()
})

test('deleting a running server stops it', async () => {
  const r = row('socks-one')
  await r.getByRole('button', { name: '删除' }).click()
  const box = page.locator('.el-message-box')
  await box.filter({ hasText: '确认删除服务 socks-one' }).waitFor()
  await box.getByRole('button', { name: '确定' }).click()
  await toast('已删除')
  await r.waitFor({ state: 'detached' })
  if (microsocks) await waitFor(async () => !(await portOpen(socksPort)), { what: 'microsocks to stop' })
  assert.equal(await page.locator('[data-test=server-row]').count(), 1)
})
