// agent-guard as an ES module: the CommonJS module's exports, by name and as the default.
import guard from './index.js';

export const { spawn, command } = guard;

// Read once, when the module is loaded, as Node reads the named exports of a CommonJS module:
// undefined where no binary fits this platform (spawn and command then throw, naming it), so that
// importing the package never throws.
function read(name) {
  try {
    return guard[name];
  } catch {
    return undefined;
  }
}
export const guardPath = read('guardPath');
export const launcherPath = read('launcherPath');

export default guard;
