// The console in a real browser against the real service. One service and one
// browser serve the whole file; the tests run in order and build on each
// other, as a user's first session would.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import {
  Service,
  assertLoopbackOnly,
  desktop,
  freePort,
  installV2rayAsXray,
  launchBrowser,
  pick as pickIn,
  portOpen,
  settle,
  shoot,
  staticServer,
  tempDir,
  waitFor,
  which,
  writeGeoFiles,
} from './harness.mjs'

const INITIAL = 'first-pw-4711'
const NEW_PASSWORD = 'changed-pw-4711'
const EVIL_NAME = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">'
const QUOTED_SUB = `He said "hi" & 'bye' <b>x</b>`
const UUID = 'a3482e88-686a-4a58-8126-99c9df64b7bf'

let service
let browser
let context
let page
let listener // a loopback port that accepts connections
let closedPort
let sources // loopback server of the subscription and the rule list
const v2ray = which('v2ray')

before(async () => {
  assertLoopbackOnly()
  const dataDir = tempDir('vostrel-console-')
  writeGeoFiles(path.join(dataDir, 'geo'))
  if (v2ray) installV2rayAsXray(dataDir, v2ray)
  service = new Service({ dataDir, port: await freePort(), password: INITIAL })
  await service.start()

  listener = await staticServer({})
  closedPort = await freePort()
  const links = [
    `vless://${UUID}@127.0.0.1:${listener.port}?security=none&type=tcp#sub-one`,
    `trojan://secret@127.0.0.1:${listener.port}?security=tls&sni=example.org#sub-two`,
  ]
  sources = await staticServer({
    '/sub': Buffer.from(links.join('\n')).toString('base64'),
    '/gfw.txt': '! a comment\nexample-blocked.com\nfull:another-blocked.org\n',
    '/sub.yaml': [
      'mixed-port: 7890',
      'proxies:',
      `  - {name: yaml-hy2, type: hysteria2, server: 127.0.0.1, port: ${listener.port}, password: pw, sni: example.org}`,
      `  - name: yaml-vless\n    type: vless\n    server: 127.0.0.1\n    port: ${listener.port}\n    uuid: ${UUID}\n    network: ws\n    ws-opts: {path: /ws}`,
      `  - {name: yaml-snell, type: snell, server: 127.0.0.1, port: ${listener.port}, psk: x}`,
      '',
    ].join('\n'),
  })

  browser = await launchBrowser()
  context = await browser.newContext({ viewport: desktop, baseURL: service.url, locale: 'zh-CN' })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url })
  page = await context.newPage()
  page.on('pageerror', (err) => console.error('page error:', err.message))
})

after(async () => {
  await browser?.close()
  await service?.stop()
  await listener?.close()
  await sources?.close()
})

// ---- small helpers ----------------------------------------------------------------------

const toast = (text) => page.locator('.el-message', { hasText: text }).first().waitFor()
const dialog = (title) => page.locator('.el-dialog', { has: page.locator('.el-dialog__title', { hasText: title }) })
const row = (selector, text) => page.locator(`[data-test=${selector}]`).filter({ hasText: text })

async function confirmBox(text, answer = '确定') {
  const box = page.locator('.el-message-box')
  await box.filter({ hasText: text }).waitFor()
  await box.getByRole('button', { name: answer }).click()
  await box.waitFor({ state: 'hidden' })
}

// Chooses an option of a select and waits until its list has closed.
const pick = (selectLocator, optionText, opts) => pickIn(page, selectLocator, optionText, opts)

async function login(password) {
  await page.goto('/login')
  await page.getByPlaceholder('admin').fill('admin')
  await page.getByPlaceholder('初始密码见服务启动日志').fill(password)
  await page.getByRole('button', { name: '登录' }).click()
}

// ---- the first session ------------------------------------------------------------------

test('first login forces a new password and logs in again', async () => {
  // The log says where the initial password comes from, never the password.
  assert.match(service.output, /已创建管理员账户 admin，初始密码取自环境变量 VOSTREL_INITIAL_PASSWORD/)
  assert.ok(!service.output.includes(INITIAL))

  await page.goto('/nodes')
  await page.waitForURL('**/login')
  await page.getByText('vostrel 管理登录').waitFor()
  assert.equal(await page.title(), 'vostrel')
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN')
  await shoot(page, 'login')

  await login('wrong-password')
  await page.locator('.el-alert', { hasText: '用户名或密码错误' }).waitFor()

  await login(INITIAL)
  await page.waitForURL(service.url + '/')
  const forced = dialog('请修改初始密码')
  await forced.waitFor()
  await page.locator('.el-tag', { hasText: '初始密码未修改' }).waitFor()
  assert.equal(await forced.locator('.el-dialog__headerbtn').count(), 0, 'the dialog has no close button')
  await page.keyboard.press('Escape')
  await page.mouse.click(5, 400)
  await forced.waitFor()
  await shoot(page, 'password-dialog')

  const current = forced.getByLabel('当前密码')
  const next = forced.getByPlaceholder('至少 8 位')
  const confirm = forced.getByLabel('确认密码')
  const submit = forced.getByRole('button', { name: '修改并重新登录' })
  const checks = [
    ['short', 'short', '新密码长度不得少于 8 位'],
    ['long-enough-1', 'long-enough-2', '两次输入的密码不一致'],
    [INITIAL, INITIAL, '新密码不能与初始密码相同'],
  ]
  await current.fill(INITIAL)
  for (const [n, c, message] of checks) {
    await next.fill(n)
    await confirm.fill(c)
    await submit.click()
    await forced.locator('.el-alert', { hasText: message }).waitFor()
  }

  await next.fill(NEW_PASSWORD)
  await confirm.fill(NEW_PASSWORD)
  const alerted = new Promise((resolve) => {
    page.once('dialog', async (d) => {
      resolve(d.message())
      await d.accept()
    })
  })
  await submit.click()
  assert.equal(await alerted, '密码修改成功，请重新登录')
  await page.waitForURL('**/login')

  await login(NEW_PASSWORD)
  await page.waitForURL(service.url + '/')
  await page.locator('.username', { hasText: 'admin' }).waitFor()
  assert.equal(await page.locator('.el-tag', { hasText: '初始密码未修改' }).count(), 0)
  assert.equal(await dialog('请修改初始密码').count(), 0)
})

test('navigation links every view in order, and folds into a menu on a phone', async () => {
  const titles = ['仪表盘', '节点管理', '分流规则', '简单规则', '规则列表', '组件更新', '高级设置', 'Socks', '服务端', '日志']
  const paths = ['/', '/nodes', '/shunt', '/rules', '/rule-files', '/components', '/advanced', '/socks', '/servers', '/logs']
  const links = page.locator('nav.nav a')
  assert.deepEqual(await links.allTextContents(), titles)
  assert.deepEqual(await links.evaluateAll((as) => as.map((a) => a.getAttribute('href'))), paths)

  await page.getByRole('link', { name: '组件更新' }).click()
  await page.waitForURL('**/components')
  await page.getByText('GitHub 反代镜像').waitFor()

  await page.setViewportSize({ width: 375, height: 812 })
  await page.getByRole('button', { name: '导航菜单' }).click()
  const drawer = page.locator('.drawer-nav a')
  await drawer.first().waitFor()
  assert.deepEqual(await drawer.allTextContents(), titles)
  await page.locator('.drawer-nav a', { hasText: '日志' }).click()
  await page.waitForURL('**/logs')
  await page.locator('.drawer-nav').waitFor({ state: 'hidden' })
  await page.setViewportSize(desktop)
})

test('nodes are added, edited and deleted; names stay text', async () => {
  await page.goto('/nodes')
  await page.getByText('暂无节点').waitFor()

  async function addNode(name, port) {
    await page.getByRole('button', { name: '添加节点' }).click()
    const d = dialog('添加节点')
    await d.waitFor()
    await d.locator('[data-test=name]').fill(name)
    await d.locator('[data-test=address]').fill('127.0.0.1')
    await d.locator('[data-test=port] input').fill(String(port))
    await d.locator('[data-test=uuid]').fill(UUID)
    // Debian's v2ray, the core here, has no TLS fingerprint: a node with one
    // would be refused at the start, so the dialog's default is cleared.
    const fingerprint = d.locator('[data-test=fingerprint]')
    await fingerprint.hover()
    await fingerprint.locator('.el-select__clear').click()
    await d.getByRole('button', { name: '保存' }).click()
    await toast('节点已添加')
    await d.waitFor({ state: 'hidden' })
  }

  // A port the dialog refuses before anything is sent.
  await page.getByRole('button', { name: '添加节点' }).click()
  const d = dialog('添加节点')
  await d.locator('[data-test=name]').fill('no port')
  await d.locator('[data-test=address]').fill('127.0.0.1')
  await d.locator('[data-test=port] input').fill('')
  await d.locator('[data-test=port] input').blur()
  await d.getByRole('button', { name: '保存' }).click()
  await toast('请输入有效端口（1-65535）')
  // A record the service refuses: its text comes back in a toast.
  await d.locator('[data-test=port] input').fill('443')
  await d.getByRole('button', { name: '保存' }).click()
  await toast('节点参数不完整')
  await d.getByRole('button', { name: '取消' }).click()
  await d.waitFor({ state: 'hidden' })

  await addNode(EVIL_NAME, listener.port)
  await addNode('closed-port', closedPort)
  await addNode('to-delete', closedPort)

  // The name is shown exactly as typed and nothing in it ran.
  await row('node-row', EVIL_NAME).waitFor()
  assert.equal(await page.locator('[data-test=node-name]', { hasText: EVIL_NAME }).count(), 1)
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
  assert.equal(await page.locator('[data-test=nodes] script, [data-test=nodes] img').count(), 0)

  await row('node-row', 'closed-port').getByRole('button', { name: '编辑' }).click()
  const edit = dialog('编辑节点')
  await edit.waitFor()
  assert.equal(await edit.locator('[data-test=name]').inputValue(), 'closed-port')
  await shoot(page, 'node-dialog')
  await edit.locator('[data-test=name]').fill('closed-port-edited')
  await edit.getByRole('button', { name: '保存' }).click()
  await toast('节点已更新')
  await row('node-row', 'closed-port-edited').waitFor()

  const victim = row('node-row', 'to-delete')
  await victim.getByRole('button', { name: '删除' }).click()
  await confirmBox('确认删除节点 to-delete？', '取消')
  assert.equal(await victim.count(), 1)
  await victim.getByRole('button', { name: '删除' }).click()
  await confirmBox('确认删除节点 to-delete？')
  await toast('已删除')
  await victim.waitFor({ state: 'detached' })
})

test('delay tags: green for a listening port, red 拒绝 for a closed one', async () => {
  const open = row('node-row', EVIL_NAME).locator('.delay-tag')
  const closed = row('node-row', 'closed-port-edited').locator('.delay-tag')
  assert.equal(await open.textContent(), '-')
  await page.getByRole('button', { name: '全部测速' }).click()
  // Nothing listens on the closed port: the connection is refused.
  await waitFor(async () => (await closed.textContent()) === '拒绝', { what: 'the closed port to refuse' })
  assert.match(await open.textContent(), /^\d+ ms$/)
  assert.equal(await open.getAttribute('data-delay'), 'success')
  assert.match(await open.getAttribute('class'), /el-tag--success/)
  assert.match(await closed.getAttribute('class'), /el-tag--danger/)

  // One row alone.
  await row('node-row', EVIL_NAME).getByRole('button', { name: '测速' }).click()
  await page.locator('[data-test=node-row] .el-button.is-loading').waitFor({ state: 'detached' })
  assert.match(await open.textContent(), /^\d+ ms$/)
})

test('the real latency test goes through the core and shows why a node failed', { skip: !v2ray && 'v2ray is not installed' }, async () => {
  // The listening port is a plain web server, not a proxy server: through the
  // core the request fails, and the tag says so in its title.
  const open = row('node-row', EVIL_NAME).locator('.delay-tag')
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/nodes/delay') && r.method() === 'POST')
  await page.locator('[data-test=real-delay]').click()
  assert.deepEqual(JSON.parse((await sent).postData()), { mode: 'real' })
  await waitFor(async () => (await open.textContent()) === '超时', { what: 'the real test to finish' })
  await page.locator('[data-test=real-delay].is-loading').waitFor({ state: 'detached' })
  assert.match(await open.getAttribute('class'), /el-tag--danger/)
  assert.ok(((await open.getAttribute('title')) ?? '').length > 0)
})

test('a subscription is imported from a loopback server, refreshed and deleted', async () => {
  await page.getByRole('button', { name: '添加订阅' }).click()
  const d = dialog('添加订阅')
  await d.getByPlaceholder('可留空，默认用域名').fill(QUOTED_SUB)
  await d.locator('[data-test=sub-url]').fill(`http://127.0.0.1:${sources.port}/sub`)
  await d.getByRole('button', { name: '导入' }).click()
  await toast('订阅导入完成：新增 2 个节点')
  const sub = row('sub-row', QUOTED_SUB)
  await sub.waitFor()
  assert.equal(await sub.locator('.row-name').textContent(), QUOTED_SUB)
  await sub.getByText('2 节点').waitFor()
  await row('node-row', 'sub-one').waitFor()
  await row('node-row', 'sub-two').waitFor()
  await shoot(page, 'nodes')

  await sub.getByRole('button', { name: '刷新' }).click()
  await toast('订阅刷新完成：更新 2 个节点')

  await sub.getByRole('button', { name: '删除' }).click()
  await confirmBox('删除订阅将同时移除其导入的 2 个节点，确认？')
  await toast('订阅已删除（移除 2 个节点）')
  await sub.waitFor({ state: 'detached' })
  await row('node-row', 'sub-one').waitFor({ state: 'detached' })
})

test('links are imported with a report of the failed lines; a node is shared with a QR code', async () => {
  await page.getByRole('button', { name: '导入链接' }).click()
  const d = dialog('导入链接')
  const text = [`vless://${UUID}@127.0.0.1:${listener.port}?security=none&type=tcp#imported-one`, '', 'vmess://not-base64!!'].join('\n')
  await d.locator('[data-test=import-text]').fill(text)
  await d.getByRole('button', { name: '导入' }).click()
  await toast('导入完成：新增 1 个节点，失败 1 个')
  const report = d.locator('[data-test=import-report]')
  await report.waitFor()
  assert.match(await report.textContent(), /新增 1 个节点，失败 1 个/)
  assert.match(await report.locator('li').first().textContent(), /^vmess:\/\/not-base64!!: /)
  // Only the failed line is left to fix; the imported one is gone from the box.
  assert.equal(await d.locator('[data-test=import-text]').inputValue(), 'vmess://not-base64!!')

  // The whole text once more: the stored node is reported, not added again.
  await d.locator('[data-test=import-text]').fill(text)
  await d.getByRole('button', { name: '导入' }).click()
  await toast('导入完成：新增 0 个节点，已存在 1 个，失败 1 个')
  await report.locator('[data-test=import-existing]', { hasText: 'imported-one: 已存在' }).waitFor()
  assert.match(await report.textContent(), /新增 0 个节点，已存在 1 个，失败 1 个/)
  await shoot(page, 'import-dialog')
  await d.getByRole('button', { name: '关闭', exact: true }).click()
  await row('node-row', 'imported-one').waitFor()
  assert.equal(await row('node-row', 'imported-one').count(), 1)

  await row('node-row', 'imported-one').getByRole('button', { name: '分享' }).click()
  const share = dialog('分享节点')
  await share.waitFor()
  const link = share.locator('[data-test=share-link]')
  await waitFor(async () => (await link.inputValue()).startsWith('vless://'), { what: 'the share link' })
  const qr = share.locator('[data-test=share-qr]')
  await qr.waitFor()
  assert.match(await qr.getAttribute('src'), /^data:image\/png;base64,/)
  assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 100), 'the QR code is drawn')
  await shoot(page, 'share-dialog')
  await share.getByRole('button', { name: '复制链接' }).click()
  await toast('已复制到剪贴板')
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await link.inputValue())
  await share.getByRole('button', { name: '关闭', exact: true }).click()
})

test('links of other tools and a YAML subscription with a refresh interval are imported', async () => {
  const b64url = (t) => Buffer.from(t).toString('base64url')
  await page.getByRole('button', { name: '导入链接' }).click()
  const d = dialog('导入链接')
  const ssr = `127.0.0.1:${listener.port}:origin:aes-256-cfb:plain:${b64url('pw')}/?remarks=${b64url('import-ssr')}`
  const text = [
    `hy2://secret@127.0.0.1:${listener.port}?sni=example.org&insecure=1#import-hy2`,
    `tuic://${UUID}:pw@127.0.0.1:${listener.port}?congestion_control=bbr&alpn=h3#import-tuic`,
    `ssr://${b64url(ssr)}`,
    `ss://2022-blake3-aes-128-gcm:c2l4dGVlbiBieXRlIGtleQ%3D%3D@127.0.0.1:${listener.port}/#import-ss2022`,
  ].join('\n')
  await d.locator('[data-test=import-text]').fill(text)
  await d.getByRole('button', { name: '导入' }).click()
  await toast('导入完成：新增 4 个节点')
  await d.waitFor({ state: 'hidden' })
  for (const name of ['import-hy2', 'import-tuic', 'import-ssr', 'import-ss2022']) await row('node-row', name).waitFor()
  assert.match(await row('node-row', 'import-tuic').textContent(), /tuic/i)

  await page.getByRole('button', { name: '添加订阅' }).click()
  const add = dialog('添加订阅')
  await add.locator('[data-test=sub-url]').fill(`http://127.0.0.1:${sources.port}/sub.yaml`)
  await add.locator('[data-test=sub-refresh-hours] input').fill('6')
  await shoot(page, 'subscription-dialog')
  await add.getByRole('button', { name: '导入' }).click()
  await toast('订阅导入完成：新增 2 个节点，失败 1')
  const sub = row('sub-row', `127.0.0.1:${sources.port}`)
  await sub.locator('[data-test=sub-schedule]', { hasText: '每 6 小时刷新' }).waitFor()
  await row('node-row', 'yaml-hy2').waitFor()
  await row('node-row', 'yaml-vless').waitFor()
  await shoot(page, 'nodes-imported')

  // The interval is edited in the same dialog; 0 turns it off.
  await sub.getByRole('button', { name: '编辑' }).click()
  const edit = dialog('编辑订阅')
  assert.equal(await edit.locator('[data-test=sub-url]').inputValue(), `http://127.0.0.1:${sources.port}/sub.yaml`)
  assert.equal(await edit.locator('[data-test=sub-refresh-hours] input').inputValue(), '6')
  await edit.locator('[data-test=sub-refresh-hours] input').fill('0')
  await edit.getByRole('button', { name: '保存' }).click()
  await toast('订阅已保存')
  await sub.locator('[data-test=sub-schedule]').waitFor({ state: 'detached' })
})

test('the proxy starts and stops with v2ray as the core', { skip: !v2ray && 'v2ray is not installed' }, async () => {
  await page.goto('/')
  const state = page.locator('[data-test=proxy-state]')
  await state.filter({ hasText: '已停止' }).waitFor()
  // The core is installed: its version stands in the table.
  await page.locator('.el-descriptions__cell', { hasText: /V2Ray|\d+\.\d+/ }).first().waitFor()

  await page.getByRole('button', { name: '启动' }).click()
  await toast('请先选择节点')

  await pick(page.locator('[data-test=main-node]'), 'closed-port-edited (vless)')
  await pick(page.locator('[data-test=backup-nodes]'), 'imported-one (vless)', { multiple: true })
  await page.getByRole('button', { name: '启动' }).click()
  await toast('代理已启动（2 节点故障转移组）')
  await state.filter({ hasText: '运行中' }).waitFor()
  await page.locator('.el-descriptions__cell', { hasText: '127.0.0.1:1080' }).waitFor()
  await page.locator('.el-descriptions__cell', { hasText: '127.0.0.1:1081' }).waitFor()
  await waitFor(() => portOpen(1080), { what: 'the SOCKS port' })
  assert.ok(await page.locator('[data-test=main-node] .is-disabled, [data-test=main-node].is-disabled').count())
  await shoot(page, 'dashboard')

  await page.getByRole('button', { name: '停止' }).click()
  await toast('代理已停止')
  await state.filter({ hasText: '已停止' }).waitFor()
  await waitFor(async () => !(await portOpen(1080)), { what: 'the SOCKS port to close' })

  await page.getByRole('button', { name: '启动' }).click()
  await toast('代理已启动')
  await state.filter({ hasText: '运行中' }).waitFor()
  await page.getByRole('button', { name: '停止' }).click()
  await state.filter({ hasText: '已停止' }).waitFor()
})

test('the settings controls of the dashboard', async () => {
  // The service does not offer /api/settings yet: the browser answers for it,
  // so that the controls that depend on it are shown and what they send is seen.
  const settings = { routing_mode: 'global', socks_port: 0, http_port: 0, socks_listen: '', http_listen: '', dns_antipollution: false }
  const sent = []
  await page.route('**/api/settings', async (route) => {
    const req = route.request()
    if (req.method() === 'PUT') {
      sent.push(req.postDataJSON())
      await route.fulfill({ json: { ok: true, hint: '变更在下次启动代理时生效', settings } })
    } else {
      await route.fulfill({ json: { ok: true, settings } })
    }
  })
  await page.goto('/')
  await pick(page.locator('[data-test=routing-mode]'), 'GFW 列表')
  await toast('分流模式已保存，重启代理后生效')
  assert.deepEqual(sent.shift(), { routing_mode: 'gfwlist' })

  await page.getByRole('button', { name: '入站配置' }).click()
  const d = dialog('本地入站配置（SOCKS5 / HTTP）')
  await d.waitFor()
  const inputs = d.locator('input')
  assert.deepEqual(await inputs.evaluateAll((els) => els.map((e) => e.value)), ['127.0.0.1', '1080', '127.0.0.1', '1081'])
  assert.equal(await inputs.first().getAttribute('placeholder'), '127.0.0.1（0.0.0.0 暴露局域网）')
  await shoot(page, 'inbound-dialog')
  await inputs.nth(2).fill('0.0.0.0')
  await d.getByRole('button', { name: '保存' }).click()
  await toast('变更在下次启动代理时生效')
  assert.deepEqual(sent.shift(), { socks_listen: '127.0.0.1', socks_port: 1080, http_listen: '0.0.0.0', http_port: 1081 })
  await page.unroute('**/api/settings')
})

test('a custom rule', async () => {
  await page.goto('/rules')
  await page.getByText('暂无规则').waitFor()
  await page.getByRole('button', { name: '添加规则' }).click()
  const d = dialog('添加规则')
  await d.getByRole('button', { name: '保存' }).click()
  await toast('请至少填写一条规则条目')

  await d.locator('[data-test=rule-entries]').fill('not a domain')
  await d.getByRole('button', { name: '保存' }).click()
  await toast('规则参数无效')

  await d.locator('[data-test=rule-comment]').fill('streaming')
  await d.locator('[data-test=rule-entries]').fill('a.com\nb.com\n\nc.com\nd.com\ne.com\ngeosite:netflix\n')
  await d.getByRole('button', { name: '保存' }).click()
  await toast('规则已添加，重启代理后生效')
  const r = row('rule-row', 'streaming')
  await r.waitFor()
  await r.getByText('a.com, b.com, c.com, d.com 等 6 条').waitFor()
  await r.locator('.el-tag', { hasText: '代理' }).waitFor()

  await page.getByRole('button', { name: '添加规则' }).click()
  await dialog('添加规则').locator('.el-radio-button', { hasText: 'IP / CIDR' }).click()
  await dialog('添加规则').locator('.el-radio-button', { hasText: '直连' }).click()
  await dialog('添加规则').locator('[data-test=rule-entries]').fill('10.0.0.0/8')
  await dialog('添加规则').getByRole('button', { name: '保存' }).click()
  await toast('规则已添加，重启代理后生效')
  await row('rule-row', '(无备注)').getByText('10.0.0.0/8').waitFor()
  await shoot(page, 'rules')

  // The dialog opens on the stored rule.
  await r.getByRole('button', { name: '编辑' }).click()
  const edit = dialog('编辑规则')
  await edit.waitFor()
  assert.equal(await edit.locator('[data-test=rule-comment]').inputValue(), 'streaming')
  assert.equal(await edit.locator('[data-test=rule-entries]').inputValue(), 'a.com\nb.com\nc.com\nd.com\ne.com\ngeosite:netflix')
  await shoot(page, 'rule-dialog')
  await edit.getByRole('button', { name: '取消' }).click()
  await edit.waitFor({ state: 'hidden' })
})

test('split routing: grouped rules in order, a split node with an exit per rule', async () => {
  await page.goto('/shunt')
  await page.getByText('该分组暂无规则').waitFor()
  await page.getByText('暂无分流节点').waitFor()
  const tabs = page.locator('[data-test=group-tabs] .el-tabs__item')
  assert.deepEqual(await tabs.allTextContents(), ['default'])

  async function addRule({ remarks, group, domains, port }) {
    await page.getByRole('button', { name: '添加规则' }).click()
    const d = dialog('添加分流规则')
    await d.waitFor()
    await d.locator('[data-test=shunt-remarks]').fill(remarks)
    if (group) {
      await d.locator('[data-test=shunt-group]').click()
      await page.keyboard.type(group)
      await page.keyboard.press('Enter')
    }
    if (domains) await d.locator('[data-test=shunt-domains]').fill(domains)
    if (port) await d.locator('[data-test=shunt-port]').fill(port)
    await d.getByRole('button', { name: '保存' }).click()
    return d
  }

  // The service's own check: a rule needs a condition.
  const refused = await addRule({ remarks: 'nothing' })
  await toast('参数无效: 至少需要域名/IP/协议条件之一')
  await refused.getByRole('button', { name: '取消' }).click()
  await refused.waitFor({ state: 'hidden' })

  await addRule({ remarks: 'streaming', group: 'media', domains: 'domain:netflix.com\n\nfull:video.example.org\n' })
  await toast('规则已添加，重启代理后生效')
  // The list is reloaded after the toast: wait for the new group's tab.
  await waitFor(async () => (await tabs.allTextContents()).join() === 'default,media', { what: 'the media tab' })
  await page.locator('[data-test=group-tabs] .el-tabs__item.is-active', { hasText: 'media' }).waitFor()
  // The dialog starts in the group of the tab shown.
  await addRule({ remarks: 'secure web', port: '443' })
  await toast('规则已添加，重启代理后生效')
  const names = page.locator('[data-test=shunt-rule-row] .row-name')
  await waitFor(async () => (await names.count()) === 2, { what: 'two rules in the media tab' })
  assert.deepEqual(await names.allTextContents(), ['streaming', 'secure web'])
  await row('shunt-rule-row', 'streaming').getByText('domain:netflix.com, full:video.example.org').waitFor()

  await row('shunt-rule-row', 'streaming').getByRole('button', { name: '下移' }).click()
  await waitFor(async () => (await names.first().textContent()) === 'secure web', { what: 'the move' })
  assert.deepEqual(await names.allTextContents(), ['secure web', 'streaming'])
  assert.ok(await row('shunt-rule-row', 'secure web').getByRole('button', { name: '上移' }).isDisabled())

  await row('shunt-rule-row', 'streaming').getByRole('button', { name: '编辑' }).click()
  const edit = dialog('编辑分流规则')
  await edit.waitFor()
  assert.equal(await edit.locator('[data-test=shunt-domains]').inputValue(), 'domain:netflix.com\nfull:video.example.org')
  await shoot(page, 'shunt-rule-dialog')
  await edit.getByRole('button', { name: '取消' }).click()
  await edit.waitFor({ state: 'hidden' })

  await page.getByRole('button', { name: '添加分流节点' }).click()
  const d = dialog('添加分流总节点')
  await d.waitFor()
  await d.locator('[data-test=split-name]').fill('home')
  // The default group is a choice of its own, not an empty select.
  const group = d.locator('[data-test=split-group]')
  assert.equal((await group.innerText()).trim(), 'default')
  await pick(group, 'media')
  await pick(d.locator('[data-test=split-default]'), 'closed-port-edited')
  await pick(d.locator('[data-test="exit-streaming"]'), '阻断')
  await shoot(page, 'shunt-node-dialog')
  await d.getByRole('button', { name: '保存' }).click()
  await toast('分流节点已添加')
  const node = row('split-node-row', 'home')
  await node.getByText('默认出口 closed-port-edited').waitFor()
  await node.getByText('2 条规则已分配').waitFor()

  const stored = await (await page.request.get('/api/shunt/nodes')).json()
  const exits = Object.values(stored.nodes[0].assignments).map((a) => a.node).sort()
  assert.deepEqual(exits, ['_blackhole', '_default'])

  // A rule that the split node assigns stays.
  await row('shunt-rule-row', 'streaming').getByRole('button', { name: '删除' }).click()
  await confirmBox('确认删除分流规则 streaming？')
  await toast('仍被分流节点引用: 分流节点 "home"')
  await shoot(page, 'shunt')

  if (v2ray) {
    await node.getByRole('button', { name: '启动' }).click()
    await toast('代理已启动')
    const st = await (await page.request.get('/api/proxy/status')).json()
    assert.equal(st.status.running, true)
    await page.request.post('/api/proxy/stop', { headers: { 'X-CSRF-Token': await csrfToken() } })
  }
})

test('rule lists: an edit, and an update from a loopback source polled to its log', async () => {
  await page.goto('/rule-files')
  const gfw = page.locator('[data-test=src-gfwlist_url]')
  await gfw.fill(`http://127.0.0.1:${sources.port}/gfw.txt`)
  await page.getByRole('button', { name: '保存设置' }).click()
  await toast('保存成功，重启代理后生效')

  const targets = page.locator('[data-test=update-targets]')
  for (const name of ['chnlist', 'chnroute', 'chnroute6']) await targets.getByText(name, { exact: true }).click()
  await page.getByRole('button', { name: '立即更新' }).click()
  await toast(/更新任务 [0-9a-f]{16} 已开始（后台执行）/)
  const log = page.locator('[data-test=update-log]')
  await log.filter({ hasText: '[gfwlist] 成功' }).waitFor({ timeout: 30000 })
  assert.match(await log.textContent(), /\[gfwlist\] 成功\n {2}开始更新 gfwlist（1 个源）\n {2}更新成功，共 2 条/)

  await targets.getByText('gfwlist', { exact: true }).click()
  await page.getByRole('button', { name: '立即更新' }).click()
  await toast('请至少勾选一项')

  // The read-only list shows what the update wrote.
  await page.locator('[data-test=file-gfwlist]').getByText('GFW 列表').click()
  const gfwText = page.locator('[data-test=text-gfwlist]')
  await waitFor(async () => (await gfwText.inputValue()).includes('example-blocked.com'), { what: 'the gfwlist text' })
  assert.equal(await gfwText.getAttribute('readonly'), '')

  // An editable list: a bad line is refused with the service's reason, a good one saved.
  await page.locator('[data-test=file-direct_host]').getByText('直连域名').click()
  const direct = page.locator('[data-test=text-direct_host]')
  await waitFor(async () => (await direct.isEnabled()) && (await direct.inputValue()) !== '', { what: 'direct_host to load' })
  const before = await direct.inputValue()
  await direct.fill(before + '\nnot a domain')
  await page.locator('[data-test=file-direct_host]').getByRole('button', { name: '保存' }).click()
  await toast('内容校验失败')
  await direct.fill(before + '\nconsole-test.com')
  await page.locator('[data-test=file-direct_host]').getByRole('button', { name: '保存' }).click()
  await toast('保存成功，重启代理后生效')
  const stored = await page.request.get('/api/rule-files/direct_host')
  assert.match((await stored.json()).content, /console-test\.com/)
  await shoot(page, 'rule-files')
})

test('logs: both tabs, auto refresh, and lines that are long or look like markup', async () => {
  const diary = path.join(service.dataDir, 'logs', 'diary.log')
  fs.appendFileSync(diary, `2026-01-01 00:00:00 [操作] ${'x'.repeat(300 * 1024)}\n2026-01-01 00:00:01 [操作] <b>not bold</b>\n`)

  await page.goto('/logs')
  const box = page.locator('[data-test=log-box]')
  assert.ok(await page.locator('[data-test=auto-refresh] input').isChecked())
  if (v2ray) await waitFor(async () => ((await box.textContent()) ?? '').length > 0 && !(await box.textContent()).includes('暂无日志'), { what: 'proxy log lines' })

  await page.getByRole('tab', { name: '操作日记' }).click()
  await box.getByText('代理已停止', { exact: false }).first().waitFor()
  const text = await box.textContent()
  assert.ok(text.includes('<b>not bold</b>'))
  assert.ok(text.includes('x'.repeat(300 * 1024)))
  assert.equal(await box.locator('b').count(), 0)
  await shoot(page, 'logs')

  // A new diary line shows up without a click while auto refresh is on.
  await page.request.post('/api/rules', {
    data: { comment: 'via-api', kind: 'domain', action: 'block', entries: ['ads.example.com'] },
    headers: { 'X-CSRF-Token': await csrfToken() },
  })
  await box.getByText('POST /api/rules → Created').first().waitFor({ timeout: 10000 })

  // Off: the timer leaves the page alone; the button still reloads.
  await page.locator('[data-test=auto-refresh]').click()
  fs.appendFileSync(diary, '2026-01-01 00:00:02 [操作] manual-refresh-marker\n')
  await page.getByRole('button', { name: '手动刷新' }).click()
  await box.getByText('manual-refresh-marker').waitFor()
})

// The CSRF token of the page's session, for requests made beside the page.
async function csrfToken() {
  const r = await page.request.get('/api/session')
  return (await r.json()).csrf_token
}

test('timers stop when their view is left', async () => {
  await page.goto('/')
  await page.locator('[data-test=proxy-state]').waitFor()
  await page.getByRole('link', { name: '日志', exact: true }).click()
  await page.waitForURL('**/logs')
  await page.getByRole('link', { name: '简单规则' }).click()
  await page.waitForURL('**/rules')
  const polled = []
  const onRequest = (req) => {
    if (/\/api\/(proxy\/status|diary|proxy\/logs)/.test(req.url())) polled.push(req.url())
  }
  page.on('request', onRequest)
  // Longer than both periods (3 s and 2 s).
  await page.waitForTimeout(3500)
  page.off('request', onRequest)
  assert.deepEqual(polled, [])
})

test('dark colour preference', async () => {
  await page.emulateMedia({ colorScheme: 'dark' })
  await page.goto('/')
  await page.locator('[data-test=proxy-state]').waitFor()
  await settle(page)
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true)
  await shoot(page, 'dashboard-dark')
  await page.goto('/nodes')
  await row('node-row', 'imported-one').waitFor()
  await shoot(page, 'nodes-dark')
  await page.getByRole('button', { name: '导入链接' }).click()
  await dialog('导入链接').locator('[data-test=import-text]').fill('vmess://not-base64!!')
  await dialog('导入链接').getByRole('button', { name: '导入' }).click()
  await dialog('导入链接').locator('[data-test=import-report]').waitFor()
  await shoot(page, 'import-dialog-dark')
  await page.goto('/rules')
  await row('rule-row', 'streaming').getByRole('button', { name: '编辑' }).click()
  await dialog('编辑规则').waitFor()
  await shoot(page, 'rule-dialog-dark')
  await page.goto('/shunt')
  await row('split-node-row', 'home').getByRole('button', { name: '编辑' }).click()
  await dialog('编辑分流总节点').waitFor()
  await shoot(page, 'shunt-node-dialog-dark')
  await page.emulateMedia({ colorScheme: 'light' })
  await settle(page)
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false)
})

test('an expired cookie on /nodes lands on the login page', async () => {
  const other = await browser.newContext({ baseURL: service.url })
  await other.addCookies([{ name: 'vostrel_session', value: 'expired-or-forged', url: service.url }])
  const p = await other.newPage()
  await p.goto('/nodes')
  await p.waitForURL('**/login')
  await p.getByText('vostrel 管理登录').waitFor()
  await other.close()
})

test('after a service restart a change lands on the login page', async () => {
  await page.goto('/rules')
  await row('rule-row', 'streaming').waitFor()
  await service.restart()
  await page.getByRole('button', { name: '添加规则' }).click()
  await dialog('添加规则').locator('[data-test=rule-entries]').fill('after-restart.com')
  await dialog('添加规则').getByRole('button', { name: '保存' }).click()
  await page.waitForURL('**/login')
  await page.getByText('vostrel 管理登录').waitFor()
})
