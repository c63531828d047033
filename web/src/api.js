// The one way the console talks to the service. The CSRF token lives only in
// this module: it comes from the login and session replies and is gone after
// a reload until the layout asks for the session again.

let csrfToken = ''

export function setCsrfToken(token) {
  csrfToken = typeof token === 'string' ? token : ''
}

export function clearCsrfToken() {
  csrfToken = ''
}

export class ApiError extends Error {
  // `data` is the whole reply, for the few that carry more than the text.
  constructor(message, status, data = {}) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.data = data
  }
}

// The reply as an object: anything that is not a JSON object counts as {}.
async function readReply(res) {
  let text = ''
  try {
    text = await res.text()
  } catch {
    return {}
  }
  try {
    const value = JSON.parse(text)
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {}
  } catch {
    return {}
  }
}

export async function request(method, path, body) {
  const headers = {}
  const init = { method, headers, credentials: 'same-origin' }
  if (body instanceof FormData) {
    init.body = body // the browser sets the multipart type with its boundary
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  if (method !== 'GET') headers['X-CSRF-Token'] = csrfToken
  const res = await fetch(path, init)
  const data = await readReply(res)
  if (!res.ok || data.ok === false) {
    if (res.status === 401 && !window.location.pathname.startsWith('/login')) {
      window.location.assign('/login')
    }
    const text = typeof data.error === 'string' && data.error !== '' ? data.error : `请求失败(${res.status})`
    throw new ApiError(text, res.status, data)
  }
  return data
}

export const api = {
  get: (path) => request('GET', path),
  post: (path, body) => request('POST', path, body),
  put: (path, body) => request('PUT', path, body),
  del: (path) => request('DELETE', path),
}

// The text to show for a failed call: the server's message, else the view's own.
export function errorText(err, fallback) {
  return err instanceof ApiError ? err.message : fallback
}

// A list member of a reply (or of a record in one): anything that is not an
// array counts as an empty list.
export function listOf(value) {
  return Array.isArray(value) ? value : []
}
