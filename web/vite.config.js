import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

export default defineConfig({
  plugins: [
    vue(),
    // Element Plus components and their styles are imported where a template
    // uses them, so the bundle carries only what the views need.
    Components({ resolvers: [ElementPlusResolver()], dts: false }),
  ],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // The program embeds dist/ whole: no source maps, no public/ copies.
    sourcemap: false,
    copyPublicDir: false,
    reportCompressedSize: false,
  },
  server: {
    // `npm run dev` against a service running on its default address.
    proxy: { '/api': process.env.VOSTREL_API ?? 'http://127.0.0.1:8080' },
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
  },
})
