// The login's second factor in a real browser against the real service:
// enrolment from the top bar, the login asking for the code, and turning it
// off with a recovery code. The test computes the codes itself from the
// secret it reads off the page, as an authenticator app would.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { Service, assertLoopbackOnly, desktop, freePort, launchBrowser, outDir, phone, settle, shoot, tempDir } from './harness.mjs'

const INITIAL = 'first-pw-4719'
const PASSWORD = 'changed-pw-4719'

let service
let browser
let context
let page
let secret = ''
let recovery = []

function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'
  let bits = ''
  for (const c of text.toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0')
  const bytes = []
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2))
  return Buffer.from(bytes)
}

// The RFC 6238 code of the current 30-second step plus `ahead` steps.
function totp(ahead = 0) {
  const msg = Buffer.alloc(8)
  msg.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000) + ahead))
  const h = crypto.createHmac('sha1', base32Decode(secret)).update(msg).digest()
  const o = h[h.length - 1] & 15
  return String((h.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, '0')
}

const dialog = (title) => page.locator('.el-dialog', { has: page.locator('.el-dialog__title', { hasText: title }) })
const toast = (text) => page.locator('.el-message', { hasText: text }).first().waitFor()

async function fillLogin(password) {
  await page.goto('/login')
  await page.getByPlaceholder('admin').fill('admin')
  await page.getByPlaceholder('初始密码见服务启动日志').fill(password)
  await page.getByRole('button', { name: '登录' }).click()
}

async function logout() {
  await page.getByRole('button', { name: '退出' }).click()
  await page.waitForURL('**/login')
}

async function shootBoth(name) {
  await shoot(page, name)
  await page.emulateMedia({ colorScheme: 'dark' })
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'))
  await shoot(page, `${name}-dark`)
  await page.emulateMedia({ colorScheme: 'light' })
  await page.waitForFunction(() => !document.documentElement.classList.contains('dark'))
}

before(async () => {
  assertLoopbackOnly()
  service = new Service({ dataDir: tempDir('vostrel-totp-'), port: await freePort(), password: INITIAL })
  await service.start()
  // The initial password is changed over the API: the forced dialog has its own tests.
  const login = await fetch(`${service.url}/api/login`, {
    method: 'POST',
    body: JSON.stringify({ username: 'admin', password: INITIAL }),
  })
  const cookie = login.headers.get('set-cookie').split(';')[0]
  const { csrf_token: csrf } = await login.json()
  const changed = await fetch(`${service.url}/api/password`, {
    method: 'POST',
    headers: { Cookie: cookie, 'X-CSRF-Token': csrf },
    body: JSON.stringify({ current_password: INITIAL, new_password: PASSWORD }),
  })
  assert.equal(changed.status, 200)

  browser = await launchBrowser()
  context = await browser.newContext({ viewport: desktop, baseURL: service.url, locale: 'zh-CN' })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url })
  page = await context.newPage()
  page.on('pageerror', (err) => console.error('page error:', err.message))
})

after(async () => {
  await browser?.close()
  await service?.stop()
})

test('enrolment: password, QR code and secret, one code, recovery codes shown once', async () => {
  await fillLogin(PASSWORD)
  await page.waitForURL(service.url + '/')
  const button = page.locator('[data-test=totp-button]:visible')
  assert.equal(await button.evaluate((b) => b.classList.contains('el-button--success')), false)
  // The QR library is not part of the first visit.
  const scripts = () => page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name))
  assert.ok(!(await scripts()).some((n) => /TotpDialog|browser-/.test(n)), 'nothing of the dialog loaded yet')

  await button.click()
  const d = dialog('开启两步验证')
  await d.waitFor()
  await d.locator('[data-test=totp-password]').fill('wrong-password')
  await d.getByRole('button', { name: '下一步' }).click()
  // Still in the console: a wrong password here is no reason to log out.
  await d.locator('.el-alert', { hasText: '用户名或密码错误' }).waitFor()
  assert.equal(new URL(page.url()).pathname, '/')
  await shootBoth('totp-password')

  await d.locator('[data-test=totp-password]').fill(PASSWORD)
  await d.getByRole('button', { name: '下一步' }).click()
  await d.locator('[data-test=totp-qr]').waitFor()
  assert.match(await d.locator('[data-test=totp-qr]').getAttribute('src'), /^data:image\/png;base64,/)
  secret = (await d.locator('[data-test=totp-secret]').textContent()).replace(/\s/g, '')
  assert.match(secret, /^[A-Z2-7]{32}$/)
  await shootBoth('totp-scan')

  await d.locator('[data-test=totp-code]').fill(totp(3))
  await d.getByRole('button', { name: '验证并开启' }).click()
  await d.locator('.el-alert', { hasText: '动态验证码错误' }).waitFor()
  await d.locator('[data-test=totp-code]').fill(totp())
  await d.getByRole('button', { name: '验证并开启' }).click()
  await d.locator('[data-test=totp-recovery] li').first().waitFor()
  recovery = (await d.locator('[data-test=totp-recovery] li').allTextContents()).map((t) => t.trim())
  assert.equal(recovery.length, 10)
  for (const c of recovery) assert.match(c, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){3}$/)
  await shootBoth('totp-codes')

  await d.getByRole('button', { name: '复制恢复码' }).click()
  await toast('已复制恢复码')
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), recovery.join('\n'))
  await d.getByRole('button', { name: '我已保存' }).click()
  await d.waitFor({ state: 'hidden' })
  assert.equal(await button.evaluate((b) => b.classList.contains('el-button--success')), true)

  // The file holds the secret (0600) and only hashes of the recovery codes;
  // the session reply says TOTP is on and never holds the secret.
  const file = path.join(service.dataDir, 'auth_state.json')
  const text = fs.readFileSync(file, 'utf8')
  assert.equal(fs.statSync(file).mode & 0o777, 0o600)
  assert.equal(JSON.parse(text).admin.totp_secret, secret)
  for (const c of recovery) assert.ok(!text.includes(c) && !text.includes(c.replaceAll('-', '')), c)
  const sessionText = await page.evaluate(async () => (await fetch('/api/session')).text())
  assert.equal(JSON.parse(sessionText).totp_enabled, true)
  assert.ok(!sessionText.includes(secret))
  assert.ok(!service.output.includes(secret), 'the secret is not in the log')

  // Opened again, the dialog offers to turn it off.
  await button.click()
  await dialog('关闭两步验证').waitFor()
  await dialog('关闭两步验证').getByRole('button', { name: '取消' }).click()
  await dialog('关闭两步验证').waitFor({ state: 'hidden' })
})

test('login asks for the code after the password', async () => {
  await logout()
  await fillLogin(PASSWORD)
  const code = page.locator('[data-test=login-code]')
  await code.waitFor()
  assert.equal(new URL(page.url()).pathname, '/login')
  await shootBoth('login-code')

  await code.fill('000000' === totp(1) ? '111111' : '000000')
  await page.getByRole('button', { name: '登录' }).click()
  await page.locator('.el-alert', { hasText: '动态验证码错误' }).waitFor()
  // The enrolment took the current step's code: the next one is the new one.
  await code.fill(totp(1))
  await page.getByRole('button', { name: '登录' }).click()
  await page.waitForURL(service.url + '/')
  assert.equal(
    await page.locator('[data-test=totp-button]:visible').evaluate((b) => b.classList.contains('el-button--success')),
    true,
  )

  // At 375 px the entry sits in the navigation drawer.
  await page.setViewportSize(phone)
  await page.getByRole('button', { name: '导航菜单' }).click()
  const entry = page.locator('.nav-drawer [data-test=totp-button]')
  await entry.waitFor()
  assert.match(await entry.textContent(), /两步验证（已开启）/)
  await settle(page)
  await page.screenshot({ path: path.join(outDir, 'screenshots', 'totp-drawer-375.png') })
  await entry.click()
  await dialog('关闭两步验证').waitFor()
  await dialog('关闭两步验证').getByRole('button', { name: '取消' }).click()
  await dialog('关闭两步验证').waitFor({ state: 'hidden' })
  await page.setViewportSize(desktop)
})

test('turning it off with a recovery code; the password alone logs in again', async () => {
  await page.locator('[data-test=totp-button]:visible').click()
  const d = dialog('关闭两步验证')
  await d.waitFor()
  await d.locator('[data-test=totp-password]').fill(PASSWORD)
  await d.locator('[data-test=totp-code]').fill(recovery[0])
  await shootBoth('totp-disable')
  await d.getByRole('button', { name: '关闭两步验证' }).click()
  await toast('两步验证已关闭')
  await d.waitFor({ state: 'hidden' })
  assert.equal(JSON.parse(fs.readFileSync(path.join(service.dataDir, 'auth_state.json'), 'utf8')).admin.totp_secret, undefined)

  await logout()
  await fillLogin(PASSWORD)
  await page.waitForURL(service.url + '/')
})
