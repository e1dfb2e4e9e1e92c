// Injected by vite.config.ts from the build environment.
declare const __KALDO_SERVICE_HOSTS__: { prod: string; test: string; dev: string };
