import { describe, expect, it } from 'vitest'
import { dnsPresetFill } from '../../src/checks.js'

const ali = { name: '阿里 DNS', region: 'domestic', addr: '223.5.5.5', tcp: '223.5.5.5', udp: '223.5.5.5', doh: 'https://dns.alidns.com/dns-query', dot: 'tls://dns.alidns.com' }
const ali6 = { name: '阿里 DNS(IPv6 备用)', region: 'domestic', addr: '223.6.6.6', tcp: '223.6.6.6', udp: '223.6.6.6' }
const baidu = { name: '百度 DNS', region: 'domestic', addr: '180.76.76.76' }
const bareDot = { name: 'x', region: 'remote', addr: '9.9.9.9', udp: '9.9.9.10', dot: 'tls://dns.quad9.net' }

describe('dnsPresetFill', () => {
  it('fills servers and protocol as the preset offers', () => {
    const cases = [
      // region, preset, fill
      ['domestic', ali, { domestic_dns1: 'https://dns.alidns.com/dns-query', domestic_dns2: '119.29.29.29', domestic_proto: 'doh' }],
      ['domestic', ali6, { domestic_dns1: '223.6.6.6', domestic_dns2: '223.6.6.6', domestic_proto: 'tcp' }],
      ['domestic', baidu, { domestic_dns1: '180.76.76.76', domestic_dns2: '180.76.76.76', domestic_proto: 'udp' }],
      ['remote', { ...ali, region: 'remote' }, { remote_dns: 'https://dns.alidns.com/dns-query', remote_proto: 'doh' }],
      // DoT keeps the plain server (udp before addr); only DoH replaces it.
      ['remote', bareDot, { remote_dns: '9.9.9.10', remote_proto: 'dot' }],
    ]
    for (const [region, preset, fill] of cases) expect(dnsPresetFill(region, preset), preset.name).toEqual(fill)
  })
})
