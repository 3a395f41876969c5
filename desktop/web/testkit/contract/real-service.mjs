// Runs the real zelto-service for the contract checks: in a fresh data folder (ProgramData), with every
// public download address pointed at a closed loopback port, and its cloud entry at the cloud stand-in.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';

export const SERVICE_URL = 'http://127.0.0.1:1777';

const CLOSED = 'http://127.0.0.1:9';
const SYSTEM_CA_BUNDLE = '/etc/ssl/certs/ca-certificates.crt';

// Points the service's cloud client at the stand-in: the entry address by its environment setting, and the
// stand-in's CA as the system's only root, bind-mounted over the CA bundle. Only for a process in a mount
// namespace of its own (contract.mjs runs the real service under tests/tools/own_namespaces.py). Answers the
// environment for the service. This is the one place that knows how the service is pointed.
export function pointServiceAtCloud(cloud, tls) {
  if (process.env.ZELTO_TESTKIT_NETNS !== '1') throw new Error('pointServiceAtCloud needs a mount namespace of its own');
  execFileSync('mount', ['--bind', tls.caFile, SYSTEM_CA_BUNDLE], { stdio: 'inherit' });
  return {
    ZELTO_ENTRY_URL: cloud.url,
    ZELTO_ENTRY_MIRRORS: `${CLOSED}/`,
  };
}

function ping() {
  return new Promise((resolve) => {
    const req = http.get(`${SERVICE_URL}/ping`, { timeout: 1000 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
    req.on('timeout', () => req.destroy());
  });
}

export async function startRealService(binary, extraEnv) {
  const dataDir = mkdtempSync(join(tmpdir(), 'zelto-contract-'));
  const env = {
    ...process.env,
    ProgramData: dataDir,
    ZELTO_RULE_DOWNLOAD_BASE: CLOSED,
    ZELTO_GEOIP_DOWNLOAD_BASE: CLOSED,
    ...extraEnv,
  };
  const child = spawn(binary, ['run'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = { code, signal };
  });
  const deadline = Date.now() + 20_000;
  while (!(await ping())) {
    if (exited || Date.now() > deadline) {
      child.kill('SIGKILL');
      rmSync(dataDir, { recursive: true, force: true });
      throw new Error(`zelto-service did not answer /ping (${exited ? `exited ${JSON.stringify(exited)}` : 'time-out'})`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    dataDir,
    async stop() {
      if (!exited) {
        child.kill('SIGINT');
        const done = await Promise.race([new Promise((r) => child.once('exit', () => r(true))), new Promise((r) => setTimeout(() => r(false), 15_000))]);
        if (!done) child.kill('SIGKILL');
      }
      rmSync(dataDir, { recursive: true, force: true });
      return exited;
    },
  };
}
