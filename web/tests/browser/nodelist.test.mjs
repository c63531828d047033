// The node list with 10,000 nodes in a real browser against the real service:
// tabs per subscription, search, protocol filter, sort, select all, bulk
// deletion with one confirmation, delay results kept for the session, the
// main-node choice, and group members picked from the list.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { Service, assertLoopbackOnly, desktop, freePort, launchBrowser, pick as pickIn, selectsClosed, settle, shoot, tempDir, waitFor } from './harness.mjs'
import { pastFirstLogin, writeManyNodes } from './manynodes.mjs'

const INITIAL = 'first-pw-4713'
const PASSWORD = 'changed-pw-4713'
const COUNT = 10000

let service
let browser
let page

before(async () => {
  assertLoopbackOnly()
  const dataDir = tempDir('vostrel-nodelist-')
  writeManyNodes(dataDir, COUNT, { port: await freePort() }) // nothing listens there: refused
  service = new Service({ dataDir, port: await freePort(), password: INITIAL })
  await service.start()
  await pastFirstLogin(service, PASSWORD)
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

const rows = () => page.locator('[data-test=node-row]')
const row = (text) => rows().filter({ hasText: text })
const toast = (text) => page.locator('.el-message', { hasText: text }).first().waitFor()
const dialog = (title) => page.locator('.el-dialog', { has: page.locator('.el-dialog__title', { hasText: title }) })
const pick = (selectLocator, optionText, opts) => pickIn(page, selectLocator, optionText, opts)
const countText = () => page.locator('[data-test=selection-count]').innerText()
const names = () => rows().locator('[data-test=node-name]').allInnerTexts()
const search = (text) => page.getByPlaceholder('搜索名称或地址').fill(text)
const api = async (path) => (await page.request.get(path)).json()

async function confirmBox(text, answer = '确定') {
  const box = page.locator('.el-message-box')
  await box.filter({ hasText: text }).waitFor()
  await box.getByRole('button', { name: answer }).click()
  await box.waitFor({ state: 'hidden' })
}

test('10,000 nodes: tabs with counts, and only the rows in view exist', async () => {
  await page.goto('/nodes')
  await row('香港 00000 节点').waitFor()
  const tabs = await page.locator('[data-test=node-tab]').allInnerTexts()
  assert.deepEqual(tabs.map((t) => t.replace(/\s+/g, ' ').trim()), ['全部 10000', '机场 A 3000', '手动添加 7000'])
  assert.ok((await rows().count()) < 60, 'rows beyond the view are not in the page')
  const elements = await page.evaluate(() => document.getElementsByTagName('*').length)
  assert.ok(elements <= 2000, `${elements} elements`)
  assert.equal(await countText(), '已选 0 / 显示 10000')

  // Scrolling to the end brings the last rows in.
  await page.locator('[data-test=nodes]').evaluate((el) => (el.scrollTop = el.scrollHeight))
  await row('香港 09999 节点').waitFor()
  await shoot(page, 'nodes-10k')

  await page.getByRole('tab', { name: /手动添加/ }).click()
  await waitFor(async () => (await countText()) === '已选 0 / 显示 7000', { what: 'the hand-made tab' })
  assert.equal((await names())[0], '香港 03000 节点')
  await page.getByRole('tab', { name: /全部/ }).click()
  await waitFor(async () => (await countText()) === '已选 0 / 显示 10000', { what: 'all nodes again' })
})

test('search by name or address, filter by protocol, sort by name', async () => {
  await search('香港 0999')
  await waitFor(async () => (await countText()) === '已选 0 / 显示 10', { what: 'the search' })
  assert.deepEqual(await names(), Array.from({ length: 10 }, (_, i) => `香港 0999${i} 节点`))
  // The address of node 1234: 127.0.4.235.
  await search('127.0.4.235')
  await waitFor(async () => (await names()).join() === '香港 01234 节点', { what: 'the address search' })
  await search('')

  await pick(page.locator('[data-test=node-protocol]'), 'hysteria2')
  await waitFor(async () => (await countText()) === '已选 0 / 显示 2000', { what: 'the protocol filter' })
  for (const proto of await rows().locator('.proto').allInnerTexts()) assert.equal(proto, 'hysteria2')
  // UDP-only: no TCP test for them.
  assert.equal(await rows().first().locator('[data-test=needs-real]').innerText(), '需真实延迟')
  await pick(page.locator('[data-test=node-protocol]'), '全部协议')

  await pick(page.locator('[data-test=node-sort]'), '按名称')
  await search('香港 0000')
  await waitFor(async () => (await countText()) === '已选 0 / 显示 10', { what: 'the search' })
  assert.deepEqual(await names(), Array.from({ length: 10 }, (_, i) => `香港 0000${i} 节点`))
  await pick(page.locator('[data-test=node-sort]'), '按创建顺序')
  await search('')
})

test('select all takes the filtered set; the bulk deletion asks once with the count', async () => {
  await search('香港 0001')
  await waitFor(async () => (await countText()) === '已选 0 / 显示 10', { what: 'the search' })
  await page.locator('[data-test=select-all]').click()
  assert.equal(await countText(), '已选 10 / 显示 10')
  // One row unticked and ticked again.
  const one = row('香港 00013 节点').locator('[data-test=node-check]')
  await one.click()
  assert.equal(await countText(), '已选 9 / 显示 10')
  await one.click()
  await shoot(page, 'nodes-selected')

  const deletes = []
  const onRequest = (r) => r.method() !== 'GET' && r.url().includes('/api/nodes') && deletes.push(r.url())
  page.on('request', onRequest)
  await page.locator('[data-test=bulk-delete]').click()
  await confirmBox('确认删除选中的 10 个节点？', '取消')
  assert.deepEqual(deletes, [])
  await page.locator('[data-test=bulk-delete]').click()
  await confirmBox('确认删除选中的 10 个节点？')
  await toast('已删除 10 个节点')
  page.off('request', onRequest)
  assert.deepEqual(deletes, [service.url + '/api/nodes/delete'])
  await waitFor(async () => (await countText()) === '已选 0 / 显示 0', { what: 'the deleted nodes to go' })
  assert.equal((await api('/api/nodes')).nodes.length, COUNT - 10)
  await search('')
  await waitFor(async () => (await countText()) === `已选 0 / 显示 ${COUNT - 10}`, { what: 'the whole list' })
})

test('a refused TCP test reads 拒绝 with its time, and stays when the view is left', async () => {
  const r = row('香港 00000 节点')
  await r.getByRole('button', { name: '测速' }).click()
  await waitFor(async () => (await r.locator('.delay-tag').innerText()) === '拒绝', { what: 'the refused connection' })
  assert.match(await r.locator('[data-test=measured-at]').innerText(), /^\d\d:\d\d:\d\d$/)
  await page.getByRole('link', { name: '仪表盘' }).click()
  await page.waitForURL(service.url + '/')
  await page.getByRole('link', { name: '节点管理' }).click()
  await row('香港 00000 节点').waitFor()
  assert.equal(await row('香港 00000 节点').locator('.delay-tag').innerText(), '拒绝')
})

test('设为主节点 while stopped: the dashboard offers that node first', async () => {
  await search('香港 00042')
  await row('香港 00042 节点').locator('[data-test=set-main]').click()
  await toast('已设为主节点')
  await page.getByRole('link', { name: '仪表盘' }).click()
  await page.waitForURL(service.url + '/')
  const main = page.locator('[data-test=main-node]')
  await waitFor(async () => (await main.innerText()).includes('香港 00042 节点 (trojan)'), { what: 'the preselected main node' })
  // The dashboard's select searches among the 10,000 without drawing them all.
  await page.locator('[data-test=backup-nodes]').click()
  await page.keyboard.type('香港 0777')
  await waitFor(async () => (await page.locator('.el-select__popper:visible .el-select-dropdown__item').count()) === 10, {
    what: 'the filtered options',
  })
  await page.keyboard.press('Escape')
})

test('group members are picked from the list by search, and 加入分组 adds the selection', async () => {
  await page.getByRole('link', { name: '节点管理' }).click()
  await page.getByRole('button', { name: '添加节点' }).click()
  const d = dialog('添加节点')
  await pick(d.locator('[data-test=protocol]'), 'URLTest (sing-box)')
  await d.locator('[data-test=name]').fill('自动选择')
  // Typed text narrows the 10,000 choices; a click takes one.
  const members = d.locator('[data-test=group-members]')
  for (const [text, label] of [
    ['香港 05555', '香港 05555 节点 (vless)'],
    ['香港 06666', '香港 06666 节点 (vmess)'],
  ]) {
    await members.click()
    await page.keyboard.press('Control+A') // the last search stays in the box
    await page.keyboard.type(text)
    const item = page.locator('.el-select__popper:visible .el-select-dropdown__item', { hasText: label })
    await waitFor(async () => (await page.locator('.el-select__popper:visible .el-select-dropdown__item').allInnerTexts()).join() === label, {
      what: 'one matching choice',
    })
    await item.click()
    await page.keyboard.press('Escape')
  }
  await waitFor(async () => (await members.locator('.el-tag').count()) === 2, { what: 'two member tags' })
  await d.locator('.el-dialog__title').click()
  await selectsClosed(page)
  await shoot(page, 'group-dialog')
  await d.locator('[data-test=save-node]').click()
  await toast('节点已添加')
  const stored = (await api('/api/nodes?protocol=_urltest')).nodes
  assert.equal(stored.length, 1)
  assert.deepEqual(stored[0].urltest_nodes, ['00000010000015b3', '0000001000001a0a'])

  await search('香港 0222')
  await waitFor(async () => (await countText()) === '已选 0 / 显示 10', { what: 'the search' })
  await page.locator('[data-test=select-all]').click()
  await page.locator('[data-test=bulk-group]').click()
  const g = dialog('加入分组')
  await pick(g.locator('[data-test=group-target]'), '自动选择')
  await g.locator('[data-test=group-save]').click()
  await confirmBox('将选中的 10 个节点加入分组 自动选择？')
  await toast('已将 10 个节点加入分组 自动选择')
  const group = (await api('/api/nodes?protocol=_urltest')).nodes[0]
  assert.equal(group.urltest_nodes.length, 12)
  assert.deepEqual(group.urltest_nodes.slice(0, 2), ['00000010000015b3', '0000001000001a0a'])
  await search('')
})

test('dark and narrow', async () => {
  await page.emulateMedia({ colorScheme: 'dark' })
  await page.goto('/nodes')
  await row('香港 00001 节点').waitFor()
  await settle(page)
  await shoot(page, 'nodes-10k-dark')
  await page.emulateMedia({ colorScheme: 'light' })
})
