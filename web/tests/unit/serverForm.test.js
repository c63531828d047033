import { describe, expect, it } from 'vitest'
import {
  newServer,
  passwordAlphabet,
  protocolsFor,
  randomPassword,
  randomUUID,
  toForm,
  toRecord,
} from '../../src/views/servers/serverForm.js'

// A byte source that hands out the given bytes, repeated.
const bytes = (...values) => (n) => Uint8Array.from({ length: n }, (_, i) => values[i % values.length])

describe('random password', () => {
  it('uses letters without i, l, o, I, O and the digits 2 to 9', () => {
    expect(passwordAlphabet).toHaveLength(55)
    for (const c of 'ilo' + 'IO' + '01') expect(passwordAlphabet).not.toContain(c)
    for (const c of 'abhjkmnzABHJLMNZ23456789') expect(passwordAlphabet).toContain(c)
  })

  it('maps each random byte modulo the alphabet size', () => {
    const pw = randomPassword(4, bytes(0, 54, 55, 255))
    // 55 wraps to the first character; 255 % 55 = 35.
    expect(pw).toBe('a' + '9' + 'a' + passwordAlphabet[35])
  })

  it('is 16 characters from the alphabet, drawn from the cryptographic source', () => {
    const seen = new Set()
    for (let i = 0; i < 50; i++) {
      const pw = randomPassword()
      expect(pw).toMatch(/^[a-hjkmnp-zA-HJ-NP-Z2-9]{16}$/)
      seen.add(pw)
    }
    expect(seen.size).toBe(50)
  })
})

describe('random UUID', () => {
  it('is version 4, variant 1', () => {
    expect(randomUUID(bytes(0xff))).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff')
    expect(randomUUID(bytes(0))).toBe('00000000-0000-4000-8000-000000000000')
    expect(randomUUID()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  })
})

describe('server form', () => {
  it('a new server: enabled xray vless on 0.0.0.0:8443 with user1', () => {
    const s = newServer()
    expect(s).toMatchObject({ enabled: true, core: 'xray', protocol: 'vless', listen: '0.0.0.0', port: 8443 })
    expect(s.users).toHaveLength(1)
    expect(s.users[0].username).toBe('user1')
    expect(s.users[0].password).toHaveLength(16)
    expect(s.users[0].uuid).toMatch(/^[0-9a-f-]{36}$/)
  })

  it('offers the protocols of each core', () => {
    expect(protocolsFor('xray')).toEqual(['vless', 'vmess', 'trojan', 'shadowsocks'])
    expect(protocolsFor('hysteria')).toEqual(['hysteria2'])
    expect(protocolsFor('singbox')).toHaveLength(11)
    expect(protocolsFor('ssr')).toEqual(['shadowsocks'])
    expect(protocolsFor('socks')).toEqual(['socks'])
    expect(protocolsFor('other')).toEqual([])
  })

  it('round-trips a stored record, users null included', () => {
    const stored = {
      id: '0123456789abcdef',
      name: ' s ',
      enabled: false,
      core: 'socks',
      protocol: 'socks',
      listen: '',
      port: 1080,
      users: null,
      created_at: '2024-01-01T00:00:00Z',
    }
    const rec = toRecord(toForm(stored))
    expect(rec).toMatchObject({ name: 's', enabled: false, core: 'socks', listen: '', port: 1080, users: [] })
    expect(rec).not.toHaveProperty('id')
    expect(rec).not.toHaveProperty('created_at')
    const withUser = toRecord(toForm({ ...stored, users: [{ username: 'a', password: ' p ' }] }))
    expect(withUser.users).toEqual([{ username: 'a', password: ' p ' }])
  })
})
