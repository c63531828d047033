// The console's own copy of the service's mirror table, for a service that
// does not hand it out.
const note = {
  prefixTested: '前缀式，实测可用',
  hostTested: '主机替换式，实测可用',
  prefixRedirects: '前缀式，实测可用（跟随重定向）',
  prefix: '前缀式，需自测',
  host: '主机替换式，需自测',
  raw: 'raw 专用，需自测',
}
const row = (name, n) => ({ name, url: `https://${name}`, note: n })

export const builtinMirrors = [
  row('ghfast.top', note.prefixTested),
  row('gh-proxy.com', note.prefixTested),
  row('kkgithub.com', note.hostTested),
  row('ghproxy.net', note.prefixRedirects),
  row('gh.llkk.cc', note.prefix),
  row('ghproxy.cc', note.prefix),
  row('gh.ddlc.top', note.prefix),
  row('github.moeyy.xyz', note.prefix),
  row('gh.noki.icu', note.prefix),
  row('ghps.cc', note.prefix),
  row('gh.con.sh', note.prefix),
  row('bgithub.xyz', note.host),
  row('kgithub.com', note.host),
  row('raw.gitmirror.com', note.raw),
]
