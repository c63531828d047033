// What the browser tests run against: the real service binary on a loopback
// port with a fresh data directory, small loopback HTTP servers, and Debian's
// Chromium driven by Playwright.
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
export const webDir = path.resolve(here, '../..')
export const repoDir = path.resolve(webDir, '..')
export const outDir = path.join(webDir, 'test-output')

export const binary = process.env.VOSTREL_BIN ? path.resolve(process.env.VOSTREL_BIN) : path.join(repoDir, 'build/vostrel')
export const chromiumPath = process.env.CHROMIUM_BIN || '/usr/bin/chromium'

// Nothing of this suite may reach past this machine: the script that runs it
// puts it in a network namespace of its own, and the checks here refuse any
// other address besides.
export function assertLoopbackOnly() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list ?? []) {
      if (!a.internal) throw new Error(`not in a loopback-only network namespace (found ${a.address})`)
    }
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

export function portOpen(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port })
    sock.once('connect', () => {
      sock.destroy()
      resolve(true)
    })
    sock.once('error', () => resolve(false))
  })
}

export async function waitFor(check, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout
  for (;;) {
    if (await check()) return
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, interval))
  }
}

export function which(name) {
  try {
    return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim() || null
  } catch {
    return null
  }
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix))
}

// The service on its own port and data directory; restart() keeps both.
export class Service {
  constructor({ dataDir, port, password }) {
    this.dataDir = dataDir
    this.port = port
    this.password = password
    this.output = ''
    this.child = null
  }

  get url() {
    return `http://127.0.0.1:${this.port}`
  }

  async start() {
    if (!fs.existsSync(binary)) throw new Error(`service binary missing: ${binary}`)
    const env = {
      PATH: process.env.PATH,
      HOME: process.env.HOME ?? '/root',
      TZ: process.env.TZ ?? 'UTC',
      VOSTREL_DATA: this.dataDir,
      VOSTREL_LISTEN: `127.0.0.1:${this.port}`,
      VOSTREL_INITIAL_PASSWORD: this.password,
      VOSTREL_ALLOW_PRIVATE_FETCH: '1',
    }
    const child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    this.child = child
    const keep = (chunk) => {
      this.output += chunk.toString()
    }
    child.stdout.on('data', keep)
    child.stderr.on('data', keep)
    await waitFor(async () => {
      if (child.exitCode !== null) throw new Error(`service exited: ${this.output}`)
      try {
        const res = await fetch(`${this.url}/api/system/status`)
        return res.status === 401
      } catch {
        return false
      }
    }, { what: 'the service to answer' })
  }

  async stop() {
    const child = this.child
    if (!child || child.exitCode !== null) return
    const exited = new Promise((resolve) => child.once('exit', resolve))
    child.kill('SIGTERM')
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000)
    await exited
    clearTimeout(timer)
  }

  async restart() {
    await this.stop()
    await this.start()
  }
}

// A loopback HTTP server answering fixed paths.
export async function staticServer(routes) {
  const server = http.createServer((req, res) => {
    const body = routes[req.url]
    if (body === undefined) {
      res.writeHead(404).end('not found')
      return
    }
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' }).end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) }
}

// ---- geo databases: the few protobuf pieces the cores read ---------------------------------

function varint(v) {
  const out = []
  while (v >= 0x80) {
    out.push((v & 0x7f) | 0x80)
    v = Math.floor(v / 128)
  }
  out.push(v)
  return Buffer.from(out)
}
const bytesField = (field, data) => Buffer.concat([varint((field << 3) | 2), varint(data.length), data])
const varintField = (field, v) => Buffer.concat([varint(field << 3), varint(v)])

function cidr(text) {
  const [addr, prefix] = text.split('/')
  let ip
  if (net.isIPv4(addr)) {
    ip = Buffer.from(addr.split('.').map(Number))
  } else {
    const full = addr.includes('::')
      ? (() => {
          const [a, b] = addr.split('::')
          const head = a ? a.split(':') : []
          const tail = b ? b.split(':') : []
          return [...head, ...Array(8 - head.length - tail.length).fill('0'), ...tail]
        })()
      : addr.split(':')
    ip = Buffer.alloc(16)
    full.forEach((h, i) => ip.writeUInt16BE(parseInt(h, 16), i * 2))
  }
  return Buffer.concat([bytesField(1, ip), varintField(2, Number(prefix))])
}

const entry = (code, items) => Buffer.concat([bytesField(1, Buffer.from(code)), ...items.map((i) => bytesField(2, i))])
const domain = (type, value) => Buffer.concat([varintField(1, type), bytesField(2, Buffer.from(value))])

// geoip.dat (PRIVATE, CN) and geosite.dat (PRIVATE, CN, GEOLOCATION-!CN).
export function writeGeoFiles(dir) {
  fs.mkdirSync(dir, { recursive: true })
  const privateBlocks = ['0.0.0.0/8', '10.0.0.0/8', '127.0.0.0/8', '169.254.0.0/16', '172.16.0.0/12', '192.168.0.0/16', '::1/128', 'fc00::/7', 'fe80::/10']
  const ip = Buffer.concat([
    bytesField(1, entry('PRIVATE', privateBlocks.map(cidr))),
    bytesField(1, entry('CN', [cidr('1.0.1.0/24')])),
  ])
  const site = Buffer.concat([
    bytesField(1, entry('PRIVATE', [domain(3, 'localhost')])),
    bytesField(1, entry('CN', [domain(2, 'cn.example')])),
    bytesField(1, entry('GEOLOCATION-!CN', [domain(2, 'example.org')])),
  ])
  fs.writeFileSync(path.join(dir, 'geoip.dat'), ip, { mode: 0o644 })
  fs.writeFileSync(path.join(dir, 'geosite.dat'), site, { mode: 0o644 })
}

// bin/xray of the data directory: Debian's v2ray behind the Xray command line.
export function installV2rayAsXray(dataDir, v2ray) {
  const bin = path.join(dataDir, 'bin')
  fs.mkdirSync(bin, { recursive: true })
  const script = [
    '#!/bin/sh',
    'export V2RAY_LOCATION_ASSET="$XRAY_LOCATION_ASSET"',
    'case "$1" in',
    `run) [ "$2" = -c ] || exit 2; exec '${v2ray}' -config "$3" ;;`,
    `version) exec '${v2ray}' -version ;;`,
    'esac',
    'echo "unsupported arguments: $*"; exit 2',
    '',
  ].join('\n')
  fs.writeFileSync(path.join(bin, 'xray'), script, { mode: 0o755 })
}

// ---- the browser ----------------------------------------------------------------------------

// The first password changed through the API, as the console would force:
// the browser tests that are not about that change start after it.
export async function changeFirstPassword(service, initial, password) {
  const login = await fetch(`${service.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: initial }),
  })
  const { csrf_token: csrf } = await login.json()
  const cookie = login.headers.get('set-cookie').split(';')[0]
  const changed = await fetch(`${service.url}/api/password`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: cookie, 'X-CSRF-Token': csrf },
    body: JSON.stringify({ current_password: initial, new_password: password }),
  })
  if (changed.status !== 200) throw new Error(`password change: ${changed.status} ${await changed.text()}`)
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

// Until the page has re-rendered after a change of size or colour scheme (two
// animation frames) and its transitions have ended (endless ones, such as a
// spinner, are not waited for).
export function settle(page) {
  return page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
    await Promise.all(finite.map((a) => a.finished.catch(() => {})))
  })
}

export const desktop = { width: 1280, height: 800 }
export const phone = { width: 375, height: 812 }

// Screenshots of the current view at desktop width and at 375 px, into
// test-output/screenshots. At 375 px the page must not scroll sideways.
export async function shoot(page, name) {
  const dir = path.join(outDir, 'screenshots')
  fs.mkdirSync(dir, { recursive: true })
  const before = page.viewportSize()
  // Toasts of earlier steps would cover the view.
  await page.evaluate(() => document.querySelectorAll('.el-message__closeBtn').forEach((b) => b.click()))
  await page.locator('.el-message').first().waitFor({ state: 'detached' })
  await page.setViewportSize(desktop)
  await page.evaluate(() => window.scrollTo(0, 0))
  await settle(page)
  await page.screenshot({ path: path.join(dir, `${name}-desktop.png`), fullPage: true })
  await page.setViewportSize(phone)
  await page.evaluate(() => window.scrollTo(0, 0))
  await settle(page)
  const widths = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, view: window.innerWidth }))
  await page.screenshot({ path: path.join(dir, `${name}-375.png`), fullPage: true })
  await page.setViewportSize(before ?? desktop)
  await settle(page)
  if (widths.scroll > widths.view) throw new Error(`${name} scrolls sideways at 375 px (${widths.scroll} > ${widths.view})`)
}

// True once no select's dropdown is shown on the page.
export const selectsClosed = (page, timeout) =>
  page.waitForFunction(() => ![...document.querySelectorAll('.el-select__popper')].some((e) => e.checkVisibility()), null, {
    timeout,
  })

// Chooses `optionText` in a select and waits for its dropdown to close. On a
// busy machine a click can land while the dropdown is still opening and be
// lost: then the option is clicked again (the saved value is what the tests
// check afterwards). A multiple choice stays open after a pick; Escape closes it.
export async function pick(page, selectLocator, optionText, { multiple = false } = {}) {
  await selectLocator.click()
  const item = page.locator('.el-select__popper:visible .el-select-dropdown__item', { hasText: optionText }).first()
  for (let attempt = 0; ; attempt++) {
    await item.click()
    if (multiple) await page.keyboard.press('Escape')
    try {
      await selectsClosed(page, attempt < 2 ? 5000 : undefined)
      return
    } catch (err) {
      if (attempt >= 2 || multiple || !(await item.isVisible())) throw err
    }
  }
}
