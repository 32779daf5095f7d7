// The agent-guard package imported as an ES module, by name and as the default, under Node.
import assert from 'node:assert';
import guard, { command, guardPath, launcherPath, spawn } from 'agent-guard';

assert.strictEqual(guardPath, guard.guardPath);
assert.strictEqual(launcherPath, guard.launcherPath);
assert.strictEqual(spawn, guard.spawn);
assert.strictEqual(command('/bin/echo').command, launcherPath);
const child = spawn('/bin/echo', ['from an ES module']);
let out = '';
child.stdout.on('data', (chunk) => { out += chunk; });
const [, signal] = await new Promise((resolve) => child.on('exit', (...status) => resolve(status)));
assert.strictEqual(out, 'from an ES module\n');
assert.strictEqual(signal, 'SIGKILL');
console.log('ok: import { spawn, command, guardPath, launcherPath } and the default, from an ES module');
