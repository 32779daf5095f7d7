// A TypeScript host of the agent-guard package as an ES module, compiled with tsc --strict, then
// run: the names it imports exist at run time, and the types say what the guard does.
import assert from 'node:assert';
import guard, { command, guardPath, launcherPath, spawn } from 'agent-guard';
import type { GuardChildProcess, GuardCommandOptions, GuardSpawnOptions } from 'agent-guard';

const options: GuardSpawnOptions = { cwd: '/tmp', env: { PATH: '/usr/bin:/bin' } };
const child: GuardChildProcess = spawn('/bin/pwd', [], options);
// The guard discards the helper's standard error: there is no stream for it.
const stderr: null = child.stderr;
assert.strictEqual(stderr, null);
let out = '';
child.stdout.on('data', (chunk: Buffer) => { out += chunk.toString(); });
child.stdin.on('error', () => {});  // the run may end before this process closes its end
child.on('exit', (code: number | null, signal: NodeJS.Signals | null) => {
  assert.strictEqual(out, '/tmp\n');
  assert.strictEqual(signal, 'SIGKILL');
  console.log(`ok: tsc --strict compiles an ES module host, which runs (exit ${code} ${signal})`);
});
assert.strictEqual(guardPath, guard.guardPath);
const line: { command: string; args: string[] } = command('/bin/echo', ['hello']);
assert.strictEqual(line.command, launcherPath);
const noHost: GuardCommandOptions = { hostPid: null };
assert.deepStrictEqual(command('/bin/echo', ['hello'], noHost).args, ['/bin/echo', 'hello']);

// What the guard decides is not an option (checked by the compiler, never run).
export function refusedByTheTypes(): void {
  // @ts-expect-error: no shell
  spawn('/bin/echo', [], { shell: true });
  // @ts-expect-error: no stdio
  spawn('/bin/echo', [], { stdio: 'inherit' });
  // @ts-expect-error: the arguments are strings
  spawn('/bin/echo', [1]);
  // @ts-expect-error: the host is a pid
  command('/bin/echo', [], { hostPid: '1' });
}
