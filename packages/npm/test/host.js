// A Node host using the installed agent-guard package: spawn() over an echo helper (bytes
// unchanged both ways, end of input ends the group), kill() over a helper that hangs with a
// stubborn worker, a bare helper name found on PATH, and command() with the MCP SDK's stdio
// client over a real MCP server. Each run must end with the guard killed by SIGKILL and its
// whole group gone.
//
// Usage: node host.js TEST_HELPER MCP_NODE_MODULES
'use strict';
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const guard = require('agent-guard');

const [helper, modules] = process.argv.slice(2);

function liveMembers(pgid) {
  const members = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === pgid && !'ZX'.includes(fields[0])) members.push(name);
  }
  return members;
}

async function groupGone(pgid) {
  for (const deadline = Date.now() + 5000; Date.now() < deadline;) {
    if (liveMembers(pgid).length === 0) return;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  throw new Error(`group ${pgid} still alive: ${liveMembers(pgid)}`);
}

function ended(child) {
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
}

async function echoes(child, sent) {
  const chunks = [];
  let length = 0;
  const received = new Promise((resolve) => {
    child.stdout.on('data', (chunk) => {
      chunks.push(chunk);
      length += chunk.length;
      if (length >= sent.length) resolve(Buffer.concat(chunks));
    });
  });
  child.stdin.write(sent);
  return received;
}

async function main() {
  assert.ok(fs.statSync(guard.guardPath).mode & 0o111, 'guardPath is executable');
  assert.ok(fs.statSync(guard.launcherPath).mode & 0o111, 'launcherPath is executable');

  // Bytes unchanged both ways; end of input ends the run.
  {
    const child = guard.spawn(helper, ['echo']);
    const exit = ended(child);
    const sent = crypto.randomBytes(1 << 20);
    assert.ok((await echoes(child, sent)).equals(sent), 'echoed bytes differ');
    child.stdin.end();
    assert.strictEqual((await exit).signal, 'SIGKILL');
    await groupGone(child.pid);
    console.log('ok: spawn() echoes 1 MiB unchanged, end of input ends the group');
  }
  // A bare name found on PATH, with cwd and env passed through.
  {
    const env = { ...process.env, PATH: path.dirname(helper), GUARD_TEST_MARKER: 'passed' };
    const child = guard.spawn(path.basename(helper), ['report'], { env, cwd: '/tmp' });
    const exit = ended(child);
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    await exit;
    assert.match(out, /cwd=\/tmp\n/);
    assert.match(out, /fds=0,1,2\n/);
    assert.match(out, /marker=passed\n/);
    await groupGone(child.pid);
    console.log('ok: a bare helper name is found on PATH; cwd and env pass through');
  }
  // kill() ends a helper that hangs, and the worker it left.
  {
    const child = guard.spawn(helper, ['hang']);
    const exit = ended(child);
    await new Promise((resolve) => child.stdout.once('data', resolve));
    child.kill();
    assert.strictEqual((await exit).signal, 'SIGKILL');
    await groupGone(child.pid);
    console.log('ok: kill() ends the whole group of a hung helper');
  }
  // command() for the MCP SDK's stdio client, over a real MCP server.
  {
    const sdk = (file) => require(path.join(modules, '@modelcontextprotocol/sdk/dist/cjs', file));
    const { Client } = sdk('client/index.js');
    const { StdioClientTransport } = sdk('client/stdio.js');
    const server = path.join(modules, '@modelcontextprotocol/server-everything/dist/index.js');
    const transport = new StdioClientTransport(guard.command(process.execPath, [server, 'stdio']));
    const client = new Client({ name: 'agent-guard-package-test', version: '1.0.0' });
    await client.connect(transport);
    const pid = transport.pid;
    const result = await client.callTool({ name: 'echo', arguments: { message: 'hello' } });
    assert.match(JSON.stringify(result), /hello/);
    await client.close();
    await groupGone(pid);
    console.log('ok: command() serves the MCP SDK; closing leaves nothing behind');
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
