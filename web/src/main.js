import { createApp } from 'vue'
import 'element-plus/theme-chalk/base.css'
import './style.css'
import App from './App.vue'
import { router } from './router.js'
import { followColorScheme } from './theme.js'

followColorScheme()
const app = createApp(App).use(router)
// Mounted once the first page is known, so the static first paint of
// index.html stays until that page can replace it (not a blank page between).
router
  .isReady()
  .catch(() => {})
  .then(() => app.mount('#app'))
