// Node.js hosts stopping the guard the ways they stop any child: child.kill() (SIGTERM to the
// pid, input left open) and an aborted spawn signal. The helper hangs (it ignores SIGTERM and
// never reads) and leaves a worker that ignores SIGTERM and SIGHUP; the host stays alive after the
// stop. Each way: the guard ends by SIGKILL and its whole group is gone within the bound.
//
// Usage: node stop_paths.js GUARD HELPER
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');

const [guard, helper] = process.argv.slice(2);
const boundMs = 5000;

function liveMembers(pgid) {
  const members = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1');
    } catch {
      continue;  // gone meanwhile
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === pgid && fields[0] !== 'Z' && fields[0] !== 'X') members.push(name);
  }
  return members;
}

async function groupGone(pgid, since) {
  while (liveMembers(pgid).length > 0) {
    if (Date.now() - since > boundMs) return false;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  return true;
}

// Starts the guard as README says, resolves once the helper is ready.
function start(options = {}) {
  const child = spawn(guard, [String(process.pid), helper, 'hang'],
                      { detached: true, stdio: ['pipe', 'pipe', 'inherit'], ...options });
  child.on('error', () => {});  // an aborted spawn reports its abort here
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (data) => {
      seen += data.toString('latin1');
      if (seen.includes('\n')) resolve();
    });
    child.stdout.on('end', () => reject(new Error(`output ended before ready: ${seen}`)));
  });
  return { child, exited, ready };
}

const ways = {
  'kill()': async () => {
    const run = start();
    await run.ready;
    const since = Date.now();
    run.child.kill();
    return { run, since };
  },
  'aborted spawn signal': async () => {
    const controller = new AbortController();
    const run = start({ signal: controller.signal });
    await run.ready;
    const since = Date.now();
    controller.abort();
    return { run, since };
  },
};

(async () => {
  let failed = false;
  for (const [name, stop] of Object.entries(ways)) {
    const { run, since } = await stop();
    const { code, signal } = await run.exited;
    const gone = await groupGone(run.child.pid, since);
    const ms = Date.now() - since;
    const ok = signal === 'SIGKILL' && gone;
    failed ||= !ok;
    console.log(`${ok ? 'ok' : 'FAILED'}: ${name}: guard ended by ${signal ?? `status ${code}`}, ` +
                `group ${gone ? 'gone' : 'still alive'} after ${ms} ms`);
  }
  process.exit(failed ? 1 : 0);
})();
