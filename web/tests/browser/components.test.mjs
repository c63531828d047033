// The components view's rollback: a component updated twice through a
// loopback mirror keeps its previous binary, the view shows which version is
// kept, and "回滚" swaps back to it — against the real service.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import zlib from 'node:zlib'
import { after, before, test } from 'node:test'
import { Service, assertLoopbackOnly, desktop, freePort, launchBrowser, shoot, tempDir } from './harness.mjs'

const PASSWORD = 'first-pw-5521'
const CHANGED = 'changed-pw-5521'
const HYSTERIA = '/https://github.com/apernet/hysteria/releases/latest/download/hysteria-linux-amd64'
const core = (version) => `#!/bin/sh\necho 'Hysteria ${version}'\n`

let service
let browser
let page
let mirror
let served = core('v2.6.1')

before(async () => {
  assertLoopbackOnly()
  // The mirror serves whatever release is current, gzip-compressed as the raw asset may be.
  mirror = http.createServer((req, res) => {
    if (req.url !== HYSTERIA) return res.writeHead(404).end('not found')
    const body = zlib.gzipSync(served)
    res.writeHead(200, { 'Content-Length': body.length }).end(body)
  })
  await new Promise((r) => mirror.listen(0, '127.0.0.1', r))
  const dataDir = tempDir('vostrel-components-')
  fs.writeFileSync(
    path.join(dataDir, 'config.json'),
    JSON.stringify({ mirror_enabled: true, mirror_url: `http://127.0.0.1:${mirror.address().port}` }),
  )
  service = new Service({ dataDir, port: await freePort(), password: PASSWORD })
  await service.start()

  // The first password is changed before the browser signs in.
  const login = await fetch(`${service.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: PASSWORD }),
  })
  const { csrf_token: csrf } = await login.json()
  const cookie = login.headers.get('set-cookie').split(';')[0]
  const changed = await fetch(`${service.url}/api/password`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: cookie, 'X-CSRF-Token': csrf },
    body: JSON.stringify({ current_password: PASSWORD, new_password: CHANGED }),
  })
  assert.equal(changed.status, 200)

  browser = await launchBrowser()
  const context = await browser.newContext({ viewport: desktop, baseURL: service.url, locale: 'zh-CN' })
  page = await context.newPage()
  page.on('pageerror', (err) => console.error('page error:', err.message))
  await page.goto('/login')
  await page.getByPlaceholder('admin').fill('admin')
  await page.getByPlaceholder('初始密码见服务启动日志').fill(CHANGED)
  await page.getByRole('button', { name: '登录' }).click()
  await page.waitForURL(service.url + '/')
})

after(async () => {
  await browser?.close()
  await service?.stop()
  await new Promise((r) => mirror?.close(r))
})

const toast = (text) => page.locator('.el-message', { hasText: text }).first().waitFor()

test('components: an update keeps the previous binary, shown with its version, and 回滚 swaps back', async () => {
  await page.getByRole('link', { name: '组件更新' }).click()
  await page.waitForURL('**/components')
  const table = page.locator('[data-test=components-table]')
  const row = table.locator('.el-table__body-wrapper tr', { hasText: 'Hysteria' })
  await row.getByRole('button', { name: '安装' }).click()
  await toast('Hysteria 已更新（版本 v2.6.1）')
  // Nothing kept after the first install: no rollback offered.
  await row.getByText('v2.6.1').waitFor()
  assert.equal(await row.locator('[data-test=rollback]').count(), 0)

  served = core('v2.7.0')
  await row.getByRole('button', { name: '更新' }).click()
  await toast('Hysteria 已更新（版本 v2.7.0）')
  await row.locator('[data-test=previous-version]', { hasText: '保留 v2.6.1' }).waitFor()
  await shoot(page, 'components-kept')
  await page.emulateMedia({ colorScheme: 'dark' })
  await shoot(page, 'components-kept-dark')
  await page.emulateMedia({ colorScheme: 'light' })

  // Cancelled, nothing changes.
  await row.locator('[data-test=rollback]').click()
  const box = page.locator('.el-message-box', { hasText: '回滚到版本 v2.6.1' })
  await box.waitFor()
  await box.getByRole('button', { name: '取消' }).click()
  await box.waitFor({ state: 'hidden' })
  assert.equal(fs.readFileSync(path.join(service.dataDir, 'bin', 'hysteria'), 'utf8'), core('v2.7.0'))

  await row.locator('[data-test=rollback]').click()
  await box.waitFor()
  await box.getByRole('button', { name: '回滚' }).click()
  await toast('Hysteria 已回滚到版本 v2.6.1')
  await row.locator('[data-test=previous-version]', { hasText: '保留 v2.7.0' }).waitFor()
  assert.equal(fs.readFileSync(path.join(service.dataDir, 'bin', 'hysteria'), 'utf8'), core('v2.6.1'))
  assert.equal(fs.readFileSync(path.join(service.dataDir, 'bin', 'hysteria.prev'), 'utf8'), core('v2.7.0'))
  await shoot(page, 'components-rolled-back')
  await page.emulateMedia({ colorScheme: 'dark' })
  await shoot(page, 'components-rolled-back-dark')
  await page.emulateMedia({ colorScheme: 'light' })
})
