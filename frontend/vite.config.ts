import { readFileSync } from 'node:fs';
import preact from '@preact/preset-vite';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The native build passes the same authorities it compiles into the shell's
// allow-list, so the page and the shell can never disagree about hosts.
const HOST_VARIABLES = {
  prod: 'KALDO_SERVICE_HOST_PROD',
  test: 'KALDO_SERVICE_HOST_TEST',
  dev: 'KALDO_SERVICE_HOST_DEV',
} as const;

type Env = keyof typeof HOST_VARIABLES;

// host, IPv4 or [IPv6], with an optional port; no scheme, path or credentials
const AUTHORITY = /^(?:\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(?::[0-9]{1,5})?$/;

// Unit tests never reach a service, and `vite preview` only serves dist/,
// so any loopback authority will do there.
const FALLBACK_PORTS: Record<Env, number> = { prod: 18441, test: 18442, dev: 18443 };

function serviceHosts(required: boolean): Record<Env, string> {
  const hosts = {} as Record<Env, string>;
  const problems: string[] = [];
  for (const env of Object.keys(HOST_VARIABLES) as Env[]) {
    const name = HOST_VARIABLES[env];
    const value = process.env[name]?.trim() ?? '';
    if (value === '' && !required) {
      hosts[env] = `localhost:${FALLBACK_PORTS[env]}`;
    } else if (value === '') {
      problems.push(`${name} is not set`);
    } else if (!AUTHORITY.test(value)) {
      problems.push(`${name}="${value}" is not a host[:port] authority`);
    } else {
      hosts[env] = value;
    }
  }
  if (problems.length > 0) {
    throw new Error(
      `Service hosts missing or invalid: ${problems.join('; ')}.\n` +
        'Set KALDO_SERVICE_HOST_PROD, KALDO_SERVICE_HOST_TEST and KALDO_SERVICE_HOST_DEV ' +
        '(each host[:port], e.g. api.kaldo.de) before building the front-end.',
    );
  }
  return hosts;
}

// Each request after the lookup goes to {base path}{installer id}{action}.
const SERVICE_ACTIONS = ['activate', 'download', 'installed'] as const;
type ServiceAction = (typeof SERVICE_ACTIONS)[number];

// What the page shares with the binary; the native build reads the same file
// (cmake/Protocol.cmake), so the two can never disagree about these either.
interface Protocol {
  serviceBasePath: string;
  serviceActions: Record<ServiceAction, string>;
  exitCodeRebootPending: number;
  hardwareKeys: string[];
}

function protocol(): Protocol {
  const file = new URL('../config/protocol.json', import.meta.url);
  const value = JSON.parse(readFileSync(file, 'utf8')) as Partial<Protocol>;
  if (
    typeof value.serviceBasePath !== 'string' ||
    !Number.isInteger(value.exitCodeRebootPending) ||
    !Array.isArray(value.hardwareKeys) ||
    !value.hardwareKeys.every((key) => typeof key === 'string')
  ) {
    throw new Error(
      `${file.pathname}: serviceBasePath, exitCodeRebootPending or hardwareKeys ` +
        'is missing or of the wrong type',
    );
  }
  const actions = value.serviceActions as Partial<Record<string, unknown>> | null | undefined;
  if (!SERVICE_ACTIONS.every((action) => typeof actions?.[action] === 'string')) {
    throw new Error(`${file.pathname}: serviceActions needs the strings ${SERVICE_ACTIONS.join(', ')}`);
  }
  return value as Protocol;
}

// The page is served through the application's own URI scheme; a no-cors
// stylesheet load avoids depending on that scheme's CORS setup.
function dropCrossorigin(): Plugin {
  return {
    name: 'kaldo-drop-crossorigin',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler: (html) => html.replace(/ crossorigin(?==|\s|>)(?:="[^"]*")?/g, ''),
    },
  };
}

export default defineConfig(({ mode, isPreview }) => ({
  base: '/',
  plugins: [preact(), dropCrossorigin()],
  define: {
    __KALDO_SERVICE_HOSTS__: JSON.stringify(serviceHosts(mode !== 'test' && !isPreview)),
    __KALDO_PROTOCOL__: JSON.stringify(protocol()),
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK 2.50 is about Safari 18
    target: ['es2022', 'safari18'],
    modulePreload: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
    mockReset: true,
    unstubGlobals: true,
  },
}));
