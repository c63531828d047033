// Subscriptions as providers serve them, in a real browser against the real
// service: the dialog's user agent, filters and way of fetching reach the
// provider's loopback server and the stored record, a bad filter is refused
// with the service's message, and the quota header shows as a used/total bar
// with the expiry date, marked when it is near. A Shadowsocks node's SIP003
// plugin, as providers' nodes carry one, is set and shown in the node dialog.
import assert from 'node:assert/strict'
import http from 'node:http'
import { after, before, test } from 'node:test'
import path from 'node:path'
import { assertLoopbackOnly, changeFirstPassword, desktop, freePort, launchBrowser, outDir, phone, pick as pickIn, Service, settle, shoot, tempDir } from './harness.mjs'

const INITIAL = 'first-pw-6630'
const PASSWORD = 'changed-pw-6630'
const GiB = 1024 ** 3

let service
let browser
let page
let provider
const seen = [] // the User-Agent of every fetch, by path

const links = (names) =>
  names.map((n, i) => `trojan://pw@127.0.0.${i + 2}:443?sni=example.org#${encodeURIComponent(n)}`).join('\n')

before(async () => {
  assertLoopbackOnly()
  const now = Math.floor(Date.now() / 1000)
  const feeds = {
    '/soon': {
      body: links(['香港 01', '香港 02', '日本 01', '剩余流量：97 GB', '美国 01']),
      userinfo: `upload=${1 * GiB}; download=${2 * GiB}; total=${100 * GiB}; expire=${now + 3 * 86400}`,
    },
    '/later': {
      body: links(['新加坡 01']),
      userinfo: `upload=0; download=${Math.round(85.5 * GiB)}; total=${100 * GiB}; expire=${now + 200 * 86400}`,
    },
  }
  provider = http.createServer((req, res) => {
    const feed = feeds[req.url]
    seen.push({ path: req.url, agent: req.headers['user-agent'] })
    if (!feed) return res.writeHead(404).end('not found')
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Subscription-Userinfo': feed.userinfo }).end(feed.body)
  })
  await new Promise((resolve) => provider.listen(0, '127.0.0.1', resolve))

  service = new Service({ dataDir: tempDir('vostrel-subs-'), port: await freePort(), password: INITIAL })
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
  await page.waitForURL((u) => !u.pathname.startsWith('/login'))
  await page.goto('/nodes')
})

after(async () => {
  await browser?.close()
  await service?.stop()
  await new Promise((r) => (provider ? provider.close(r) : r()))
})

const toast = (text) => page.locator('.el-message', { hasText: text }).first().waitFor()
const dialog = (title) => page.locator('.el-dialog', { has: page.locator('.el-dialog__title', { hasText: title }) })
const subRow = (text) => page.locator('[data-test=sub-row]').filter({ hasText: text })
const pick = (selectLocator, optionText) => pickIn(page, selectLocator, optionText)

test('user agent, filters and the way of fetching are set in the dialog and reach the provider', async () => {
  await page.getByRole('button', { name: '添加订阅' }).click()
  const d = dialog('添加订阅')
  await d.locator('[data-test=sub-name]').fill('soon')
  await d.locator('[data-test=sub-url]').fill(`http://127.0.0.1:${provider.address().port}/soon`)
  await d.locator('[data-test=sub-user-agent]').fill('clash-verge/v2.0')
  await d.locator('[data-test=sub-include]').fill('香港|日本')
  await d.locator('[data-test=sub-exclude]').fill('02$|剩余')
  await pick(d.locator('[data-test=sub-via]'), '自动（直连失败时经代理）')
  await shoot(page, 'subscription-dialog-options')
  await d.getByRole('button', { name: '导入' }).click()
  await toast('订阅导入完成：新增 2 个节点，过滤 3')
  await d.waitFor({ state: 'hidden' })
  assert.deepEqual(seen.at(-1), { path: '/soon', agent: 'clash-verge/v2.0' })
  const row = subRow('soon')
  await row.getByText('2 节点').waitFor()
  for (const name of ['香港 01', '日本 01']) await page.locator('[data-test=node-row]').filter({ hasText: name }).waitFor()
  assert.equal(await page.locator('[data-test=node-row]').filter({ hasText: '剩余流量' }).count(), 0)

  // The dialog shows what was stored; a filter that does not compile is
  // refused with the service's message and changes nothing.
  await row.getByRole('button', { name: '编辑' }).click()
  const edit = dialog('编辑订阅')
  assert.equal(await edit.locator('[data-test=sub-user-agent]').inputValue(), 'clash-verge/v2.0')
  assert.equal(await edit.locator('[data-test=sub-include]').inputValue(), '香港|日本')
  assert.equal(await edit.locator('[data-test=sub-exclude]').inputValue(), '02$|剩余')
  assert.match(await edit.locator('[data-test=sub-via]').textContent(), /自动/)
  await edit.locator('[data-test=sub-include]').fill('香港(')
  await edit.getByRole('button', { name: '保存' }).click()
  await toast('包含过滤正则无效: missing ): 香港(')
  await edit.getByRole('button', { name: '取消' }).click()
  await edit.waitFor({ state: 'hidden' })

  // An unset user agent is the default one.
  await page.getByRole('button', { name: '添加订阅' }).click()
  const add = dialog('添加订阅')
  await add.locator('[data-test=sub-name]').fill('later')
  await add.locator('[data-test=sub-url]').fill(`http://127.0.0.1:${provider.address().port}/later`)
  await add.getByRole('button', { name: '导入' }).click()
  await toast('订阅导入完成：新增 1 个节点')
  assert.deepEqual(seen.at(-1), { path: '/later', agent: 'v2rayN/6.45' })
})

test('the quota shows as a used/total bar with the expiry, marked when near', async () => {
  const soon = subRow('soon').locator('[data-test=sub-quota]')
  await soon.waitFor()
  assert.equal((await soon.locator('[data-test=sub-quota-used]').textContent()).trim(), '已用 3.00 GB / 100 GB')
  assert.equal(await soon.locator('[data-test=sub-quota-bar]').getAttribute('aria-valuenow'), '3')
  const soonExpiry = soon.locator('[data-test=sub-quota-expiry]')
  assert.equal(await soonExpiry.getAttribute('data-soon'), 'true')
  assert.match(await soonExpiry.textContent(), /到期 \d{4}-\d{2}-\d{2}（即将到期）/)

  const later = subRow('later').locator('[data-test=sub-quota]')
  assert.equal((await later.locator('[data-test=sub-quota-used]').textContent()).trim(), '已用 85.5 GB / 100 GB')
  assert.equal(await later.locator('[data-test=sub-quota-expiry]').getAttribute('data-soon'), 'false')
  assert.doesNotMatch(await later.locator('[data-test=sub-quota-expiry]').textContent(), /即将到期/)
  await shoot(page, 'subscriptions-quota')

  await page.emulateMedia({ colorScheme: 'dark' })
  await page.reload()
  await subRow('soon').locator('[data-test=sub-quota]').waitFor()
  await settle(page)
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true)
  await shoot(page, 'subscriptions-quota-dark')
  await subRow('soon').getByRole('button', { name: '编辑' }).click()
  await dialog('编辑订阅').waitFor()
  await shoot(page, 'subscription-dialog-options-dark')
  await page.emulateMedia({ colorScheme: 'light' })
})

test('a Shadowsocks plugin and its options are set in the node dialog, refused in the service\'s words when wrong', async () => {
  const stored = async (name) => {
    const { nodes } = await (await page.request.get('/api/nodes')).json()
    return nodes.find((n) => n.name === name)
  }
  const nodeRow = (name) => page.locator('[data-test=node-row]').filter({ hasText: name })
  const save = async (d, text) => {
    await d.getByRole('button', { name: '保存' }).click()
    await toast(text)
  }
  await page.goto('/nodes')
  await page.getByRole('button', { name: '添加节点' }).click()
  const d = dialog('添加节点')
  await d.waitFor()
  await pick(d.locator('[data-test=protocol]'), 'Shadowsocks')
  await d.locator('[data-test=name]').fill('ss 插件')
  await d.locator('[data-test=address]').fill('127.0.0.9')
  await d.locator('[data-test=port] input').fill('8388')
  await d.locator('[data-test=password]').fill('ss-pw')
  await pick(d.locator('.el-form-item', { hasText: '加密方式' }).locator('.el-select'), 'aes-256-gcm')
  await d.locator('.el-radio-button', { hasText: 'none' }).click()
  // No plugin: no options to type.
  assert.match(await d.locator('[data-test=plugin]').innerText(), /无/)
  assert.equal(await d.locator('[data-test=plugin-opts]').count(), 0)

  await pick(d.locator('[data-test=plugin]'), 'obfs-local')
  const opts = d.locator('[data-test=plugin-opts]')
  assert.equal(await opts.getAttribute('placeholder'), 'obfs=http;obfs-host=www.example.com')
  await opts.fill('obfs=ftp')
  await save(d, 'obfs-local 的 obfs 须为 http 或 tls')
  await opts.fill('obfs=tls;obfs-host=cdn.example.org')
  await save(d, '节点已添加')
  await d.waitFor({ state: 'hidden' })
  let n = await stored('ss 插件')
  assert.deepEqual([n.plugin, n.plugin_opts], ['obfs-local', 'obfs=tls;obfs-host=cdn.example.org'])

  // Opened again, the dialog shows what is stored.
  await page.getByPlaceholder('搜索名称或地址').fill('ss 插件')
  await nodeRow('ss 插件').getByRole('button', { name: '编辑' }).click()
  const e = dialog('编辑节点')
  await e.waitFor()
  assert.match(await e.locator('[data-test=plugin]').innerText(), /obfs-local/)
  assert.equal(await e.locator('[data-test=plugin-opts]').inputValue(), 'obfs=tls;obfs-host=cdn.example.org')
  // The whole page at both widths, and at 375 px the dialog scrolled to the
  // plugin's fields (a full-page shot ends with the first screen there).
  const fields375 = async (name) => {
    await page.setViewportSize(phone)
    await e.locator('[data-test=plugin-opts]').scrollIntoViewIfNeeded()
    await settle(page)
    await page.screenshot({ path: path.join(outDir, 'screenshots', `${name}-fields-375.png`) })
    await page.setViewportSize(desktop)
    await settle(page)
  }
  await shoot(page, 'node-dialog-plugin')
  await fields375('node-dialog-plugin')
  await page.emulateMedia({ colorScheme: 'dark' })
  await settle(page)
  await shoot(page, 'node-dialog-plugin-dark')
  await fields375('node-dialog-plugin-dark')
  await page.emulateMedia({ colorScheme: 'light' })

  await pick(e.locator('[data-test=plugin]'), 'v2ray-plugin')
  const eopts = e.locator('[data-test=plugin-opts]')
  assert.equal(await eopts.getAttribute('placeholder'), 'tls;host=www.example.com;path=/ws')
  await eopts.fill('mode=quic;host=cdn.example.org')
  await save(e, 'v2ray-plugin 只支持 websocket 模式')
  await eopts.fill('tls;host=cdn.example.org;path=/ws')
  await save(e, '节点已更新')
  await e.waitFor({ state: 'hidden' })
  n = await stored('ss 插件')
  assert.deepEqual([n.plugin, n.plugin_opts], ['v2ray-plugin', 'tls;host=cdn.example.org;path=/ws'])

  // 无 takes both members away.
  await nodeRow('ss 插件').getByRole('button', { name: '编辑' }).click()
  await e.waitFor()
  await pick(e.locator('[data-test=plugin]'), '无')
  assert.equal(await e.locator('[data-test=plugin-opts]').count(), 0)
  await save(e, '节点已更新')
  await e.waitFor({ state: 'hidden' })
  n = await stored('ss 插件')
  assert.equal('plugin' in n || 'plugin_opts' in n, false, JSON.stringify(n))
})
