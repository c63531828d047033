// The components and advanced views and the dashboard's components card, DNS
// dialog and desktop-proxy toggle, against the real service. A loopback
// server stands in as the download mirror, and a fake gsettings first on
// PATH records what the desktop proxy runs.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import zlib from 'node:zlib'
import { after, before, test } from 'node:test'
import { assertLoopbackOnly, changeFirstPassword, desktop, freePort, launchBrowser, pick as pickIn, Service, shoot, tempDir, waitFor } from './harness.mjs'

const INITIAL = 'first-pw-4713'
const PASSWORD = 'changed-pw-4713'
const HYSTERIA = '/https://github.com/apernet/hysteria/releases/latest/download/hysteria-linux-amd64'

let service
let browser
let page
let mirror
let mirrorURL
let tools
const seen = []

async function apiCall(method, p, body) {
  return page.evaluate(
    async ([method, p, body]) => {
      const s = await (await fetch('/api/session')).json()
      const res = await fetch(p, {
        method,
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': s.csrf_token },
        body: body === undefined ? undefined : JSON.stringify(body),
      })
      return res.json()
    },
    [method, p, body],
  )
}

before(async () => {
  assertLoopbackOnly()
  // The release mirror: the raw Hysteria asset, gzip-compressed, and 404 for the rest.
  const asset = zlib.gzipSync("#!/bin/sh\necho 'Hysteria v2.6.1'\n")
  mirror = http.createServer((req, res) => {
    seen.push(req.url)
    if (req.url === HYSTERIA) res.writeHead(200, { 'Content-Length': asset.length }).end(asset)
    else res.writeHead(404).end('not found')
  })
  await new Promise((r) => mirror.listen(0, '127.0.0.1', r))
  mirrorURL = `http://127.0.0.1:${mirror.address().port}`

  // gsettings that logs its arguments and keeps what it is told.
  tools = tempDir('vostrel-tools-')
  fs.writeFileSync(
    path.join(tools, 'gsettings'),
    [
      '#!/bin/sh',
      `echo "$*" >> '${tools}/calls'`,
      `f='${tools}/state.'"$2.$3"`,
      '[ "$1" = set ] && printf %s "$4" > "$f"',
      'if [ "$1" = get ]; then [ -f "$f" ] || exit 1; v=$(cat "$f"); [ "$3" = port ] && echo "$v" || echo "\'$v\'"; fi',
      'exit 0',
      '',
    ].join('\n'),
    { mode: 0o755 },
  )
  process.env.PATH = `${tools}:${process.env.PATH}`

  const dataDir = tempDir('vostrel-settings-')
  // The mirror is taken at start-up, so it is in the settings file before the service starts.
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ mirror_enabled: true, mirror_url: mirrorURL }))
  service = new Service({ dataDir, port: await freePort(), password: INITIAL })
  await service.start()
  await changeFirstPassword(service, INITIAL, PASSWORD)

  browser = await launchBrowser()
  const context = await browser.newContext({ viewport: desktop, baseURL: service.url, locale: 'zh-CN', acceptDownloads: true })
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
  await new Promise((r) => mirror?.close(r))
})

const dialog = (title) => page.locator('.el-dialog', { has: page.locator('.el-dialog__title', { hasText: title }) })
const toast = (text) => page.locator('.el-message', { hasText: text }).first().waitFor()

const pick = (selectLocator, optionText) => pickIn(page, selectLocator, optionText)

test('components: the mirror card probes and saves; a component installs through the mirror', async () => {
  await page.getByRole('link', { name: '组件更新' }).click()
  await page.waitForURL('**/components')
  const table = page.locator('[data-test=components-table]')
  await table.getByText('Hysteria', { exact: true }).waitFor()
  assert.equal(await table.locator('.el-table__body-wrapper tr').count(), 8)

  // The probe asks the mirror for a small GitHub file, prefix style: 404 is still reachable.
  await page.locator('[data-test=mirror-probe]').click()
  await toast('镜像可达（HTTP 404，')
  assert.ok(seen.some((u) => u.startsWith('/https://raw.githubusercontent.com/')), seen.join(' '))

  const row = table.locator('tr', { hasText: 'Hysteria' })
  await row.getByRole('button', { name: '安装' }).click()
  await toast('Hysteria 已更新（版本 v2.6.1）')
  await row.getByText('v2.6.1').waitFor()
  await row.getByText('已安装').waitFor()
  assert.ok(fs.existsSync(path.join(service.dataDir, 'bin', 'hysteria')))
  // Shadowsocks-Rust has no online update.
  assert.equal(await table.locator('tr', { hasText: 'Shadowsocks-Rust' }).getByRole('button', { name: '平台不支持' }).isDisabled(), true)

  await table.locator('tr', { hasText: 'MicroSocks' }).getByRole('button', { name: '复制地址' }).click()
  await page.locator('.el-message', { hasText: 'github.com/rofl0r/microsocks/releases' }).or(page.locator('.el-message', { hasText: '已复制下载地址' })).first().waitFor()
  await shoot(page, 'components')

  await page.locator('[data-test=mirror-enabled]').click()
  await page.locator('[data-test=mirror-save]').click()
  await toast('已关闭镜像，将直连 GitHub')
  const m = await apiCall('GET', '/api/mirrors')
  assert.equal(m.enabled, false)
  assert.equal(m.url, mirrorURL)
})

test('dashboard: components card, desktop proxy and the DNS dialog with preset fill', async () => {
  await page.getByRole('link', { name: '仪表盘' }).click()
  await page.waitForURL(service.url + '/')
  const card = page.locator('[data-test=components-card]')
  await card.getByText('Hysteria', { exact: true }).waitFor()
  await card.getByText('v2.6.1').waitFor()

  await page.locator('[data-test=sysproxy]').click()
  await toast('系统代理已开启')
  const calls = fs.readFileSync(path.join(tools, 'calls'), 'utf8')
  assert.match(calls, /^set org\.gnome\.system\.proxy mode manual$/m)
  assert.match(calls, /^set org\.gnome\.system\.proxy\.socks port 1081$/m)
  await page.locator('[data-test=sysproxy].is-checked').waitFor()

  await page.locator('[data-test=dns-config]').click()
  const d = dialog('DNS 防污染配置')
  await d.waitFor()
  assert.equal(await d.locator('[data-test=domestic-dns1]').inputValue(), '223.5.5.5')
  assert.equal(await d.locator('[data-test=remote-dns]').inputValue(), '1.1.1.1')
  await pick(d.locator('[data-test=domestic-preset]'), '阿里 DNS（223.5.5.5）')
  assert.equal(await d.locator('[data-test=domestic-dns1]').inputValue(), 'https://dns.alidns.com/dns-query')
  assert.equal(await d.locator('[data-test=domestic-dns2]').inputValue(), '119.29.29.29')
  await pick(d.locator('[data-test=remote-preset]'), 'OpenDNS')
  assert.equal(await d.locator('[data-test=remote-dns]').inputValue(), 'https://doh.opendns.com/dns-query')
  assert.equal(await d.locator('[data-test=remote-proto] .el-select__placeholder').innerText(), 'DoH')
  await shoot(page, 'dns-dialog')
  await d.locator('[data-test=dns-save]').click()
  await toast('变更在下次启动代理时生效')
  const s = (await apiCall('GET', '/api/settings')).settings.dns_enhanced
  assert.equal(s.domestic_proto, 'doh')
  assert.equal(s.remote_dns, 'https://doh.opendns.com/dns-query')
  assert.equal(s.domestic_dns2, '119.29.29.29')
  await shoot(page, 'dashboard-settings')
})

test('advanced: xray and operations settings, then backup, restore and reset', async () => {
  await page.getByRole('link', { name: '高级设置' }).click()
  await page.waitForURL('**/advanced')
  await page.locator('[data-test=fragment-enabled]').click()
  await page.getByPlaceholder('3-5,6-8,10-20').waitFor()
  await page.locator('[data-test=noise-enabled]').click()
  await page.locator('[data-test=noise-add]').click()
  await pick(page.locator('[data-test=log-level]'), 'Debug')
  await page.locator('[data-test=save-xray]').click()
  await toast('保存成功，重启代理后生效')
  const rs = await apiCall('GET', '/api/rule-settings')
  assert.equal(rs.xray_extra.fragment.enabled, true)
  assert.equal(rs.xray_extra.noise.items.length, 1)
  assert.equal(rs.log_level, 'debug')

  await pick(page.locator('[data-test=restart-mode]'), '间隔小时')
  await page.locator('[data-test=save-ops]').click()
  await toast('变更在下次启动代理时生效')
  const ops = (await apiCall('GET', '/api/settings')).settings
  assert.equal(ops.restart_mode, 'interval')
  assert.equal(ops.restart_interval_hours, 24)
  // Saving the other operations leaves the cores' memory limit unset (the
  // host's default, not written to the file); changed, it is stored.
  const hostLimit = ops.core_memory_limit_mib
  assert.ok(hostLimit >= 64 && hostLimit <= 512, String(hostLimit))
  const memInput = page.locator('[data-test=core-memory-limit] input')
  assert.equal(await memInput.inputValue(), String(hostLimit))
  await memInput.fill('128')
  await memInput.blur()
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'PUT'),
    page.locator('[data-test=save-ops]').click(),
  ])
  assert.equal((await apiCall('GET', '/api/settings')).settings.core_memory_limit_mib, 128)

  // The fail-over health check's card saves its two settings on their own; off is an interval of 0.
  const healthCard = page.locator('[data-test=health-card]')
  await healthCard.locator('[data-test=health-interval] input').fill('30')
  await healthCard.locator('[data-test=health-failures] input').fill('5')
  await healthCard.locator('[data-test=health-failures] input').blur()
  await page.locator('[data-test=save-health]').click()
  await waitFor(async () => (await apiCall('GET', '/api/settings')).settings.health_interval === 30, {
    what: 'the health interval to be saved',
  })
  assert.equal((await apiCall('GET', '/api/settings')).settings.health_failures, 5)
  await healthCard.locator('[data-test=health-enabled]').click()
  assert.equal(await healthCard.locator('[data-test=health-interval]').count(), 0)
  await page.locator('[data-test=save-health]').click()
  await waitFor(async () => (await apiCall('GET', '/api/settings')).settings.health_interval === 0, {
    what: 'the health check to be turned off',
  })
  assert.equal((await apiCall('GET', '/api/settings')).settings.restart_mode, 'interval')
  await shoot(page, 'advanced')

  // The backup downloads as a zip.
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-test=backup-download]').click()])
  assert.match(download.suggestedFilename(), /^vostrel-backup-\d{8}-\d{6}\.zip$/)
  const file = path.join(tempDir('vostrel-backup-'), download.suggestedFilename())
  await download.saveAs(file)
  assert.equal(fs.readFileSync(file).subarray(0, 2).toString(), 'PK')

  // A restore names what it replaces before it writes anything.
  fs.rmSync(path.join(service.dataDir, 'nodes.json'), { force: true })
  await page.locator('[data-test=backup-file]').setInputFiles(file)
  const box = page.locator('.el-message-box', { hasText: path.basename(file) })
  await box.waitFor()
  assert.match(await box.innerText(), /节点/)
  await box.getByRole('button', { name: '恢复' }).click()
  await toast('恢复完成，请重启服务使配置生效')

  await page.locator('[data-test=reset-open]').click()
  const r = dialog('恢复出厂设置')
  await r.waitFor()
  await r.locator('[data-test=reset-word]').fill('恢复')
  assert.equal(await r.locator('[data-test=reset-confirm]').isDisabled(), true)
  await shoot(page, 'reset-dialog')
  await r.locator('[data-test=reset-word]').fill('恢复出厂')
  await r.locator('[data-test=reset-confirm]').click()
  await toast('已恢复出厂')
  await waitFor(() => !fs.existsSync(path.join(service.dataDir, 'config.json')), { what: 'the settings file to go' })
})
