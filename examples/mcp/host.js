#!/usr/bin/env node
// An MCP host that runs a real MCP server (@modelcontextprotocol/server-everything) through
// agent-guard-launch, configured the way MCP hosts configure servers: a command and its
// arguments. The SDK's stdio transport starts the command as a plain child; the launcher makes
// it the guard.
//
// Usage: node host.js LAUNCHER NODE_MODULES [--kill-me-mid-call]
//   Initializes, lists the tools, calls `echo`, closes, and checks that the guard's whole group
//   is gone. With --kill-me-mid-call it starts a long tool call, prints the guard's pid, and
//   waits to be killed (the test driver kills it and checks that nothing is left running).
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const [launcher, modules, mode] = process.argv.slice(2);
const sdk = (file) => require(path.join(modules, '@modelcontextprotocol/sdk/dist/cjs', file));
const { Client } = sdk('client/index.js');
const { StdioClientTransport } = sdk('client/stdio.js');

// The server configuration as a host keeps it: the launcher, then an absolute helper path.
const server = {
  command: path.resolve(launcher),
  args: [process.execPath,
    path.join(modules, '@modelcontextprotocol/server-everything/dist/index.js'), 'stdio'],
};

// Processes of group pgid not yet dead (zombies waiting for their reaper do not count).
function liveMembers(pgid) {
  const members = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === pgid && !'ZX'.includes(fields[0])) members.push(Number(name));
  }
  return members;
}

async function main() {
  const transport = new StdioClientTransport({ ...server, stderr: 'inherit' });
  const client = new Client({ name: 'agent-guard-example-host', version: '1.0.0' });
  await client.connect(transport); // initialize
  const guard = transport.pid;
  const { tools } = await client.listTools();
  console.log(`server offers ${tools.length} tools`);
  if (!tools.some((tool) => tool.name === 'echo')) throw new Error('no echo tool');

  if (mode === '--kill-me-mid-call') {
    const call = client.callTool({ name: 'trigger-long-running-operation',
      arguments: { duration: 60, steps: 60 } }, undefined, { timeout: 120000 });
    console.log(`guard ${guard}`);
    await call;
    throw new Error('the call finished: nobody killed the host');
  }

  const result = await client.callTool({ name: 'echo', arguments: { message: 'through the guard' } });
  const text = result.content.map((part) => part.text).join('');
  console.log(`echo answered: ${text}`);
  if (!text.includes('through the guard')) throw new Error('unexpected echo');
  await client.close(); // closes the guard's input: the guard kills its group

  const deadline = Date.now() + 5000;
  while (liveMembers(guard).length > 0 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const live = liveMembers(guard);
  console.log(live.length === 0 ? 'group gone' : `group still has live members: ${live}`);
  process.exit(live.length === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
