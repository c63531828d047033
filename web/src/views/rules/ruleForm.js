// The simple rules' kinds and actions, shared by the list and its dialog.
export const kinds = [
  { value: 'domain', label: '域名' },
  { value: 'ip', label: 'IP / CIDR' },
]
export const actions = [
  { value: 'proxy', label: '走代理', tag: '代理', type: 'primary' },
  { value: 'direct', label: '直连', tag: '直连', type: 'success' },
  { value: 'block', label: '阻断', tag: '阻断', type: 'danger' },
]
