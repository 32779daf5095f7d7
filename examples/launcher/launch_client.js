#!/usr/bin/env node
// A Node.js host that starts agent-guard-launch as a plain child (no `detached`): the launcher
// becomes the guard, with this process as its parent.
//
// Usage: node launch_client.js LAUNCHER   (the helper is /bin/cat, an echo helper)
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const launcher = path.resolve(process.argv[2] || 'build/agent-guard-launch');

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

const guard = spawn(launcher, ['/bin/cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
const request = '{"jsonrpc":"2.0","id":1,"method":"ping"}\n';
let answer = '';
guard.stdout.on('data', (chunk) => {
  answer += chunk.toString();
  if (answer.endsWith('\n')) {
    console.log('helper answered:', answer.trimEnd());
    guard.stdin.end(); // the intended end: the guard kills its whole group at once
  }
});
guard.on('exit', (code, signal) => {
  console.log(`guard ended by ${signal || `exit status ${code}`}`);
  const deadline = Date.now() + 5000;
  const check = () => {
    const live = liveMembers(guard.pid);
    if (live.length > 0 && Date.now() < deadline) {
      setTimeout(check, 10);
      return;
    }
    console.log(live.length === 0 ? 'group gone' : `group still has live members: ${live}`);
    process.exit(answer === request && signal === 'SIGKILL' && live.length === 0 ? 0 : 1);
  };
  check();
});
guard.stdin.write(request);
