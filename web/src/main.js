import { createApp } from 'vue'
import 'element-plus/theme-chalk/base.css'
import './style.css'
import App from './App.vue'
import { router } from './router.js'
import { followColorScheme } from './theme.js'

followColorScheme()
createApp(App).use(router).mount('#app')
