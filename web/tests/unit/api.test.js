import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, api, clearCsrfToken, errorText, request, setCsrfToken } from '../../src/api.js'

// A fetch that answers with `status` and `body` (a string, sent as is) and
// records what it was asked.
function stubFetch(status, body) {
  const calls = []
  globalThis.fetch = vi.fn(async (path, init) => {
    calls.push({ path, init })
    return new Response(body, { status, headers: { 'Content-Type': 'application/json' } })
  })
  return calls
}

function stubLocation(pathname) {
  const assign = vi.fn()
  globalThis.window = { location: { pathname, assign } }
  return assign
}

describe('request', () => {
  beforeEach(() => clearCsrfToken())
  afterEach(() => {
    delete globalThis.window
    delete globalThis.fetch
  })

  it('sends JSON bodies, the CSRF token on every method but GET, and same-origin cookies', async () => {
    stubLocation('/')
    setCsrfToken('tok')
    const calls = stubFetch(200, '{"ok":true,"x":1}')
    expect(await api.post('/api/a', { n: 1 })).toEqual({ ok: true, x: 1 })
    await api.get('/api/b')
    await api.del('/api/c')
    await api.put('/api/d', {})

    const [post, get, del, put] = calls
    expect(post.init.method).toBe('POST')
    expect(post.init.body).toBe('{"n":1}')
    expect(post.init.headers['Content-Type']).toBe('application/json')
    expect(post.init.headers['X-CSRF-Token']).toBe('tok')
    expect(post.init.credentials).toBe('same-origin')
    expect(get.init.headers).toEqual({})
    expect(get.init.body).toBeUndefined()
    expect(del.init.headers['X-CSRF-Token']).toBe('tok')
    expect(del.init.headers['Content-Type']).toBeUndefined()
    expect(put.init.headers['X-CSRF-Token']).toBe('tok')
  })

  it('fails with the server text, or the status when there is none', async () => {
    const cases = [
      // status, body, expected message
      [400, '{"error":"请求格式错误","ok":false}', '请求格式错误'],
      [200, '{"error":"节点不存在","ok":false}', '节点不存在'],
      [200, '{"ok":false}', '请求失败(200)'],
      [500, '', '请求失败(500)'],
      [502, '<html>Bad Gateway</html>', '请求失败(502)'],
      [404, '{"error":""}', '请求失败(404)'],
      [409, '{"error":{"nested":true}}', '请求失败(409)'],
      [403, 'null', '请求失败(403)'],
      [400, '["error"]', '请求失败(400)'],
    ]
    for (const [status, body, message] of cases) {
      stubLocation('/nodes')
      stubFetch(status, body)
      const err = await request('GET', '/api/x').catch((e) => e)
      expect(err, body).toBeInstanceOf(ApiError)
      expect(err.message, body).toBe(message)
      expect(err.status).toBe(status)
      expect(errorText(err, 'fallback')).toBe(message)
    }
  })

  it('keeps the whole failed reply beside its text', async () => {
    // The login's "code needed" answer carries a member the login view reads.
    stubLocation('/login')
    stubFetch(401, '{"error":"需要动态验证码","ok":false,"totp_required":true}')
    const err = await api.post('/api/login', {}).catch((e) => e)
    expect(err.message).toBe('需要动态验证码')
    expect(err.data).toEqual({ error: '需要动态验证码', ok: false, totp_required: true })
    stubFetch(502, 'Bad Gateway')
    expect((await api.get('/api/x').catch((e) => e)).data).toEqual({})
  })

  it('treats an unparsable success reply as an empty object', async () => {
    stubLocation('/')
    for (const body of ['', 'not json', '42', '"text"', 'null', '[1,2]']) {
      stubFetch(200, body)
      expect(await api.get('/api/x'), body).toEqual({})
    }
  })

  it('sends the browser to /login on 401 unless it is already there', async () => {
    const cases = [
      ['/nodes', true],
      ['/', true],
      ['/login', false],
      ['/login/', false],
    ]
    for (const [pathname, redirects] of cases) {
      const assign = stubLocation(pathname)
      stubFetch(401, '{"error":"会话无效或已过期，请重新登录","ok":false}')
      const err = await api.post('/api/nodes', {}).catch((e) => e)
      expect(err.message).toBe('会话无效或已过期，请重新登录')
      expect(assign.mock.calls, pathname).toEqual(redirects ? [['/login']] : [])
    }
    // Other failures never navigate.
    const assign = stubLocation('/nodes')
    stubFetch(403, '{"error":"CSRF 校验失败","ok":false}')
    await api.post('/api/nodes', {}).catch(() => {})
    expect(assign).not.toHaveBeenCalled()
  })

  it('forgets the token when cleared', async () => {
    stubLocation('/')
    setCsrfToken('tok')
    clearCsrfToken()
    const calls = stubFetch(200, '{"ok":true}')
    await api.post('/api/logout')
    expect(calls[0].init.headers['X-CSRF-Token']).toBe('')
  })

  it('gives the fallback text for failures that are not server replies', () => {
    expect(errorText(new TypeError('Failed to fetch'), '保存失败')).toBe('保存失败')
  })
})
