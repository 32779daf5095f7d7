// A TypeScript host of the agent-guard package as CommonJS, compiled with tsc --strict, then run.
import assert = require('node:assert');
import guard = require('agent-guard');

const child: guard.GuardChildProcess = guard.spawn('/bin/echo', ['from CommonJS']);
const stderr: null = child.stderr;
assert.strictEqual(stderr, null);
let out = '';
child.stdout.on('data', (chunk: Buffer) => { out += chunk.toString(); });
child.stdin.on('error', () => {});
child.on('exit', (code, signal) => {
  assert.strictEqual(out, 'from CommonJS\n');
  console.log(`ok: tsc --strict compiles a CommonJS host, which runs (exit ${code} ${signal})`);
});
const path: string = guard.launcherPath;
assert.ok(path.endsWith('/agent-guard-launch'));
