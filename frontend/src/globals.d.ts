// Injected by vite.config.ts from the build environment.
declare const __KALDO_SERVICE_HOSTS__: { prod: string; test: string; dev: string };
// Injected by vite.config.ts from config/protocol.json, which the native build reads too.
declare const __KALDO_PROTOCOL__: {
  serviceBasePath: string;
  serviceActions: { activate: string; download: string; installed: string };
  exitCodeRebootPending: number;
  hardwareKeys: readonly (keyof import('./api').HardwareIds)[];
};
