import guard from './index.js';

export { spawn, command, guardPath, launcherPath } from './index.js';
export type { GuardSpawnOptions, GuardChildProcess, GuardCommandOptions } from './index.js';
export default guard;
