// What the services may say of a machine, a row per verdict: the update age in minutes, the
// agent status, the line the check gives for a certname and the state a scheduler records.
export const verdicts = [
  {
    update: 1,
    agent: 'connected',
    line: (c) =>
      `OK: ${c} is OK/REACHABLE reachable on both platform, Agent status: connected, VORK last update: 1 Minutes`,
    state: 0,
  },
  {
    update: 3,
    agent: 'disconnected',
    line: (c) =>
      `OK: ${c} is not reachable to Velmora Daemon, Agent status: disconnected, VORK last update: 3 Minutes`,
    state: 0,
  },
  {
    update: 45,
    agent: 'connected',
    line: (c) =>
      `OK: ${c} is not reachable to VORK service, Agent status: connected, VORK last update: 45 Minutes`,
    state: 0,
  },
  {
    update: 120,
    agent: 'disconnected',
    line: (c) =>
      `CRITICAL: ${c} is DOWN/UNREACHABLE on both platform, Agent status: disconnected, VORK last update: 120 Minutes`,
    state: 2,
  },
  {
    update: 1,
    agent: 'maintenance',
    line: (c) =>
      `UNKNOWN: ${c} is not reachable, Agent status: maintenance, VORK last update: 1 Minutes`,
    state: 0,
  },
];
