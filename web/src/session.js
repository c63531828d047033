// The signed-in user as the layout shows it, filled from GET /api/session.
import { reactive } from 'vue'
import { api, setCsrfToken } from './api.js'

export const session = reactive({ username: '', mustChange: false, totpEnabled: false })

export async function loadSession() {
  const s = await api.get('/api/session')
  setCsrfToken(s.csrf_token)
  session.username = typeof s.username === 'string' ? s.username : ''
  session.mustChange = s.must_change === true
  session.totpEnabled = s.totp_enabled === true
  return s
}
