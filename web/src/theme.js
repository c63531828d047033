// Follows the browser's colour preference with the toolkit's dark variables.
import 'element-plus/theme-chalk/dark/css-vars.css'

export function followColorScheme() {
  const query = window.matchMedia('(prefers-color-scheme: dark)')
  const apply = () => document.documentElement.classList.toggle('dark', query.matches)
  apply()
  query.addEventListener('change', apply)
}
