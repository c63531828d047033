import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { listOf } from '../../src/api.js'

const ui = vi.hoisted(() => ({
  confirmAction: vi.fn(async () => true),
  toastError: vi.fn(),
  toastOk: vi.fn(),
  toastWarn: vi.fn(),
}))
vi.mock('../../src/ui.js', () => ui)
const { useRecordList } = await import('../../src/composables.js')

// A service answering `replies[`${method} ${path}`]` ({ status, body }); every
// call is recorded.
function stubService(replies) {
  const calls = []
  globalThis.fetch = vi.fn(async (path, init) => {
    const key = `${init.method} ${path}`
    calls.push({ key, body: init.body === undefined ? undefined : JSON.parse(init.body) })
    const r = replies[key] ?? { status: 404, body: { ok: false, error: '不存在' } }
    return new Response(JSON.stringify(r.body), { status: r.status })
  })
  return calls
}

const settle = () => new Promise((r) => setTimeout(r, 0))

describe('listOf', () => {
  test('an array as it is; anything else as an empty list', () => {
    const list = [1, 2]
    expect(listOf(list)).toBe(list)
    for (const v of [undefined, null, 0, '', 'ab', { length: 2, 0: 'x' }, {}]) expect(listOf(v)).toEqual([])
  })
})

describe('useRecordList', () => {
  beforeEach(() => {
    globalThis.window = { location: { pathname: '/socks', assign: vi.fn() } }
    for (const f of Object.values(ui)) f.mockClear()
    ui.confirmAction.mockImplementation(async () => true)
  })
  afterEach(() => {
    delete globalThis.window
    delete globalThis.fetch
  })

  test('load keeps the list under its key, an empty one for anything else, and the old one on failure', async () => {
    const seen = []
    const records = useRecordList('/api/socks', 'instances', { loadFailed: '初始加载失败' }, (list) => seen.push(list))
    stubService({ 'GET /api/socks': { status: 200, body: { instances: [{ id: 'a' }] } } })
    expect(await records.load()).toBe(true)
    expect(records.items.value).toEqual([{ id: 'a' }])
    expect(seen).toEqual([[{ id: 'a' }]])

    stubService({ 'GET /api/socks': { status: 500, body: { error: '读取失败' } } })
    expect(await records.load()).toBe(false)
    expect(records.items.value).toEqual([{ id: 'a' }])
    expect(ui.toastError).toHaveBeenCalledTimes(1)
    expect(ui.toastError.mock.calls[0][0].message).toBe('读取失败')
    expect(ui.toastError.mock.calls[0][1]).toBe('初始加载失败')
    expect(seen).toHaveLength(1)

    stubService({ 'GET /api/socks': { status: 200, body: { instances: 'not a list' } } })
    await records.load()
    expect(records.items.value).toEqual([])
  })

  test('save adds without an id and replaces with one, shows the warning of the reply, then loads again', async () => {
    const texts = { added: '已添加', updated: (id) => `已更新 ${id}` }
    const records = useRecordList('/api/servers', 'servers', texts)
    const calls = stubService({
      'POST /api/servers': { status: 201, body: { ok: true, warning: '对所有网络开放且无认证' } },
      'PUT /api/servers/a%2Fb': { status: 200, body: { ok: true } },
      'GET /api/servers': { status: 200, body: { servers: [{ id: 'a/b' }] } },
    })
    expect(await records.save('', { name: 'n' })).toBe(true)
    await settle()
    expect(calls.map((c) => c.key)).toEqual(['POST /api/servers', 'GET /api/servers'])
    expect(calls[0].body).toEqual({ name: 'n' })
    expect(ui.toastOk).toHaveBeenLastCalledWith('已添加')
    expect(ui.toastWarn).toHaveBeenCalledWith('对所有网络开放且无认证')
    expect(records.items.value).toEqual([{ id: 'a/b' }])

    expect(await records.save('a/b', { name: 'm' })).toBe(true)
    await settle()
    expect(calls.slice(2).map((c) => c.key)).toEqual(['PUT /api/servers/a%2Fb', 'GET /api/servers'])
    expect(ui.toastOk).toHaveBeenLastCalledWith('已更新 a/b')
    expect(ui.toastWarn).toHaveBeenCalledTimes(1)
  })

  test('a refused save says why, reports false and loads nothing', async () => {
    const records = useRecordList('/api/rules', 'rules', { added: '已添加' })
    const calls = stubService({ 'POST /api/rules': { status: 400, body: { ok: false, error: '条目无效' } } })
    expect(await records.save('', {})).toBe(false)
    await settle()
    expect(calls.map((c) => c.key)).toEqual(['POST /api/rules'])
    expect(ui.toastError.mock.calls[0][0].message).toBe('条目无效')
    expect(ui.toastError.mock.calls[0][1]).toBe('保存失败')
    expect(ui.toastOk).not.toHaveBeenCalled()
  })

  test('remove asks first, deletes only when confirmed, and loads again even after a failure', async () => {
    const records = useRecordList('/api/rules', 'rules')
    const calls = stubService({
      'DELETE /api/rules/r1': { status: 200, body: { ok: true } },
      'GET /api/rules': { status: 200, body: { rules: [] } },
    })
    ui.confirmAction.mockImplementation(async () => false)
    expect(await records.remove('r1', '确认删除规则 x？')).toBe(false)
    expect(ui.confirmAction).toHaveBeenCalledWith('确认删除规则 x？')
    expect(calls).toEqual([])

    ui.confirmAction.mockImplementation(async () => true)
    expect(await records.remove('r1', '确认删除规则 x？')).toBe(true)
    await settle()
    expect(calls.map((c) => c.key)).toEqual(['DELETE /api/rules/r1', 'GET /api/rules'])
    expect(ui.toastOk).toHaveBeenCalledWith('已删除')

    expect(await records.remove('gone', '确认？')).toBe(false)
    await settle()
    expect(calls.slice(2).map((c) => c.key)).toEqual(['DELETE /api/rules/gone', 'GET /api/rules'])
    expect(ui.toastError.mock.calls[0][1]).toBe('删除失败')
  })
})
