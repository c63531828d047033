// The nodes view with 10,000 nodes on this machine's Chromium: first render,
// a search keystroke to the repaint, the script time of a delay result, and
// the elements in the page. Loopback only.
// Usage: node bench/nodelist.mjs [nodes=10000] [runs=5]   (VOSTREL_BIN picks
// the binary; default build-static/vostrel, else build/vostrel)
import fs from 'node:fs'
import path from 'node:path'
import { Service, freePort, launchBrowser, repoDir, tempDir } from '../web/tests/browser/harness.mjs'
import { pastFirstLogin, writeManyNodes } from '../web/tests/browser/manynodes.mjs'

const count = Number(process.argv[2] ?? 10000)
const runs = Number(process.argv[3] ?? 5)
if (!process.env.VOSTREL_BIN) {
  const stat = path.join(repoDir, 'build-static/vostrel')
  process.env.VOSTREL_BIN = fs.existsSync(stat) ? stat : path.join(repoDir, 'build/vostrel')
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (${xs.length})`

const dataDir = tempDir('vostrel-bench-nodes-')
writeManyNodes(dataDir, count, { port: await freePort() })
const password = 'bench-password-2'
const service = new Service({ dataDir, port: await freePort(), password })
await service.start()
await pastFirstLogin(service, password + 'x')

const browser = await launchBrowser()
const own = []
const inApp = []
const keys = []
const delayScript = []
const allScript = []
const slowest = {} // search text → its slowest repaint
let elements = 0
let elementsScrolled = 0
try {
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ baseURL: service.url, viewport: { width: 1280, height: 800 } })
    const page = await context.newPage()
    await page.goto('/login')
    await page.getByPlaceholder('admin').fill('admin')
    await page.getByPlaceholder('初始密码见服务启动日志').fill(password + 'x')
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL(service.url + '/')

    // From the click on the menu to the first row on screen (the list's
    // request, its parsing and the render), the view's code already loaded once.
    await page.getByRole('link', { name: '节点管理' }).click()
    await page.locator('[data-test=node-row]').first().waitFor()
    await page.getByRole('link', { name: '仪表盘' }).click()
    await page.waitForURL(service.url + '/')
    const t = await page.evaluate(async () => {
      const t0 = performance.now()
      document.querySelector('a[href="/nodes"]').click()
      await new Promise((resolve) => {
        const check = () => (document.querySelector('[data-test=node-row]') ? resolve() : requestAnimationFrame(check))
        check()
      })
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
      return performance.now() - t0
    })
    inApp.push(t)

    // The view as its own document: navigation start to the first row painted.
    await page.goto('/nodes')
    own.push(
      await page.evaluate(async () => {
        await new Promise((resolve) => {
          const check = () => (document.querySelector('[data-test=node-row]') ? resolve() : requestAnimationFrame(check))
          check()
        })
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
        return performance.now()
      }),
    )
    elements = Math.max(elements, await page.evaluate(() => document.getElementsByTagName('*').length))

    // Keystrokes: each one sets the box's text and waits for the frame after it.
    const texts = ['香', '香港', '香港 ', '香港 0', '香港 01', '香港 012', '香港 0123', '香港 012', '香港 01', '香港 0', '']
    const perKey = await page.evaluate(async (list) => {
        const input = document.querySelector('input[placeholder="搜索名称或地址"]')
        const out = []
        for (const text of list) {
          const t0 = performance.now()
          input.value = text
          input.dispatchEvent(new Event('input', { bubbles: true }))
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
          out.push(performance.now() - t0)
        }
        return out
      }, texts)
    keys.push(...perKey)
    perKey.forEach((ms, k) => (slowest[texts[k]] = Math.max(slowest[texts[k]] ?? 0, ms)))

    // One row's delay result: the reply comes at once; the script time of the
    // click, the reply's handling and the row's update (Chromium's counter).
    await page.route('**/api/nodes/delay', async (route) => {
      const body = JSON.parse(route.request().postData() || '{}')
      const ids = body.ids ?? []
      const results = {}
      ids.forEach((id, k) => (results[id] = k % 3 ? { delay_ms: 40 + (k % 300) } : { error: 'connect: connection refused' }))
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ mode: 'tcp', ok: true, results }) })
    })
    const cdp = await context.newCDPSession(page)
    await cdp.send('Performance.enable')
    const script = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ScriptDuration').value
    for (let k = 0; k < 5; k++) {
      const r = page.locator('[data-test=node-row]').nth(k)
      const before = await script()
      await r.getByRole('button', { name: '测速' }).click()
      await r.locator('.delay-tag:not([data-delay=info])').waitFor()
      delayScript.push((await script()) - before)
    }
    // Every node's result at once ("全部测速").
    const before = await script()
    await page.getByRole('button', { name: '全部测速' }).click()
    await page.locator('[data-test=node-row]').nth(6).locator('.delay-tag:not([data-delay=info])').waitFor()
    await page.locator('.el-button.is-loading').first().waitFor({ state: 'detached' })
    allScript.push((await script()) - before)

    await page.locator('[data-test=nodes]').evaluate((el) => (el.scrollTop = el.scrollHeight / 2))
    await page.waitForTimeout(100)
    elementsScrolled = Math.max(elementsScrolled, await page.evaluate(() => document.getElementsByTagName('*').length))
    await context.close()
  }
} finally {
  await browser.close()
  await service.stop()
}

console.log(`nodes view, ${count} nodes, ${runs} runs, ${path.relative(repoDir, process.env.VOSTREL_BIN)}`)
console.log(`first render, own document (navigation start to the first rows painted): ${fmt(own)}`)
console.log(`first render from the menu (click to the first rows painted): ${fmt(inApp)}`)
console.log(`search keystroke to repaint: ${fmt(keys)}`)
console.log(`  slowest per text: ${Object.entries(slowest).map(([t, ms]) => `"${t}" ${ms.toFixed(0)}`).join(', ')}`)
console.log(`one delay result, script time of click, reply and row update: ${fmt(delayScript.map((s) => s * 1000))}`)
console.log(`every node's delay result at once, script time: ${fmt(allScript.map((s) => s * 1000))}`)
console.log(`elements in the page: ${elements} after the first render, ${elementsScrolled} after scrolling`)
