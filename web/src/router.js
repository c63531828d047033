import { createRouter, createWebHistory } from 'vue-router'
import { loadSession } from './session.js'

// The views under the layout, in the order of the navigation bar. Each view's
// code is fetched when it is first opened.
export const views = [
  { path: '/', title: '仪表盘', component: () => import('./views/Dashboard.vue') },
  { path: '/nodes', title: '节点管理', component: () => import('./views/Nodes.vue') },
  { path: '/shunt', title: '分流规则', component: () => import('./views/Shunt.vue') },
  { path: '/rules', title: '简单规则', component: () => import('./views/Rules.vue') },
  { path: '/rule-files', title: '规则列表', component: () => import('./views/RuleFiles.vue') },
  { path: '/components', title: '组件更新', component: () => import('./views/Components.vue') },
  { path: '/advanced', title: '高级设置', component: () => import('./views/Advanced.vue') },
  { path: '/socks', title: 'Socks', component: () => import('./views/Socks.vue') },
  { path: '/servers', title: '服务端', component: () => import('./views/Servers.vue') },
  { path: '/logs', title: '日志', component: () => import('./views/Logs.vue') },
]

// Entering the layout from outside (a page load, or after the login) first
// checks the session; without one the browser goes to the login page. The
// views' code is fetched meanwhile instead of after the answer.
async function requireSession(to) {
  for (const record of to.matched) {
    const load = record.components?.default
    if (typeof load === 'function') load().catch(() => {})
  }
  try {
    await loadSession()
    return true
  } catch {
    return { path: '/login' }
  }
}

export const router = createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/login', component: () => import('./views/Login.vue') },
    {
      path: '/',
      component: () => import('./layout/Layout.vue'),
      beforeEnter: requireSession,
      children: views.map((v) => ({
        path: v.path === '/' ? '' : v.path.slice(1),
        component: v.component,
      })),
    },
    { path: '/:rest(.*)*', redirect: '/' },
  ],
})
