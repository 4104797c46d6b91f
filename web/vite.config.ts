import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The desktop embeds the output folder; CMake names it with AMBRISA_WEB_OUT.
export default defineConfig({
  base: './',
  plugins: [svelte()],
  build: {
    outDir: process.env.AMBRISA_WEB_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
  },
  preview: { host: '127.0.0.1' },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
