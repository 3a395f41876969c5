// Contract suite: the same checks against the service stand-in and against the real zelto-service.
//
//   node testkit/contract.mjs                       the stand-in, then the real service when it is built
//   node testkit/contract.mjs --target standin
//   node testkit/contract.mjs --target service [--service <path of zelto-service>]
//
// The real service runs as root in network, PID and mount namespaces of its own (tests/tools/own_namespaces.py),
// with only loopback: its port 127.0.0.1:1777 is private to the run, nothing it does can reach any other address,
// it sees no process but the run's, and the cloud stand-in's test CA stands in for the system's CA bundle.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { CloudStandIn } from './lib/cloud-stand-in.mjs';
import { ServiceStandIn } from './lib/service-stand-in.mjs';
import { makeTestCA } from './lib/tls.mjs';
import { Suite, addCounts, closingLine } from './lib/runner.mjs';
import { cloudChecks, controlChecks } from './contract/checks.mjs';
import { serviceClient } from './contract/client.mjs';
import { SERVICE_URL, pointServiceAtCloud, startRealService } from './contract/real-service.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const defaultBinary = resolve(here, '../../../build/bin/zelto-service');
const ownNamespaces = resolve(here, '../../../tests/tools/own_namespaces.py');

function suiteOf(title) {
  const suite = new Suite(title);
  for (const [name, fn] of [...controlChecks, ...cloudChecks]) suite.test(name, fn);
  return suite;
}

async function againstStandIn() {
  const cloud = await new CloudStandIn().start();
  const service = await new ServiceStandIn({ cloudUrl: cloud.url }).start();
  try {
    return await suiteOf('contract: service stand-in').run({ service: serviceClient(service.url), cloud, cloudUnavailable: null });
  } finally {
    await service.stop();
    await cloud.stop();
  }
}

// Why the cloud checks cannot run against this service, or null when it reaches the stand-in.
async function cloudReachability(service, cloud) {
  const probe = await service.exec('api_request', { method: 'GET', path: '/api/app/config' });
  if (/^Unknown action/.test(probe.message ?? '')) {
    return `this zelto-service has no cloud-API actions (it answers "${probe.message}")`;
  }
  if (cloud.requests('GET', '/api/app/config').length === 0 || probe.code !== 0) {
    return (
      `the service did not reach the cloud stand-in at ${cloud.url} (it answered ${probe.code} "${probe.message}"); ` +
      'the service is pointed at it by pointServiceAtCloud() in testkit/contract/real-service.mjs'
    );
  }
  return null;
}

async function againstRealService(binary) {
  const tls = makeTestCA();
  const cloud = await new CloudStandIn({ tls }).start();
  const running = await startRealService(binary, pointServiceAtCloud(cloud, tls));
  try {
    const service = serviceClient(SERVICE_URL);
    const cloudUnavailable = await cloudReachability(service, cloud);
    if (cloudUnavailable) console.log(`# cloud checks skipped: ${cloudUnavailable}`);
    return await suiteOf(`contract: zelto-service (${binary})`).run({ service, cloud, cloudUnavailable });
  } finally {
    const exit = await running.stop();
    await cloud.stop();
    if (exit && exit.code !== 0 && exit.signal !== 'SIGINT') console.log(`# zelto-service exited early: ${JSON.stringify(exit)}`);
  }
}

// Re-runs this script inside namespaces of its own with loopback up; echoes its output and answers its counts
// (from its closing line).
function inOwnNetworkNamespace(args) {
  const r = spawnSync('/usr/bin/python3', [ownNamespaces, process.execPath, fileURLToPath(import.meta.url), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
    encoding: 'utf8',
    env: { ...process.env, ZELTO_TESTKIT_NETNS: '1' },
  });
  const lines = (r.stdout ?? '').split('\n');
  const closing = lines
    .map((l) => /^(\d+) passed, (\d+) failed, (\d+) skipped$/.exec(l))
    .filter(Boolean)
    .at(-1);
  process.stdout.write(lines.filter((l) => !/^\d+ passed, \d+ failed, \d+ skipped$/.test(l)).join('\n'));
  if (r.error || !closing) {
    console.log(`not ok - real-service contract did not run to its end (${r.error?.message ?? `exit ${r.status}`})`);
    return { passed: 0, failed: 1, skipped: 0 };
  }
  const counts = { passed: Number(closing[1]), failed: Number(closing[2]), skipped: Number(closing[3]) };
  if (r.status !== 0 && counts.failed === 0) counts.failed = 1;
  return counts;
}

async function main() {
  const { values } = parseArgs({ options: { target: { type: 'string', default: 'all' }, service: { type: 'string', default: defaultBinary } } });
  const binary = resolve(values.service);
  const total = { passed: 0, failed: 0, skipped: 0 };
  if (values.target === 'standin' || values.target === 'all') addCounts(total, await againstStandIn());
  if (values.target === 'service' || values.target === 'all') {
    if (!existsSync(binary)) {
      if (values.target === 'service') throw new Error(`no zelto-service at ${binary}`);
      console.log(`# real-service contract skipped: ${binary} is not built`);
    } else if (process.env.ZELTO_TESTKIT_NETNS === '1') {
      addCounts(total, await againstRealService(binary));
    } else if (process.getuid() !== 0) {
      console.log('# real-service contract skipped: it runs the service as root in a network namespace of its own');
      total.skipped++;
    } else {
      addCounts(total, inOwnNetworkNamespace(['--target', 'service', '--service', binary]));
    }
  }
  console.log(closingLine(total));
  return total.failed === 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(error);
    console.log('0 passed, 1 failed, 0 skipped');
    process.exit(1);
  },
);
