// What the update service speaks, for every simulation of it: its path per certname and its
// timestamps. No side effects, so that tools outside a test world may import it too.

// The update service's path for a certname as the check requests it.
export function pingPath(encodedCertname) {
  return `/velmora/${encodedCertname}/ping`;
}

const copenhagen = new Intl.DateTimeFormat('en-GB', {
  timeZone: 'Europe/Copenhagen',
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});

// The update service's timestamp ("2026-12-15 14:03:07", Copenhagen wall-clock time) of the
// instant instantMs (ms since the epoch).
export function copenhagenTime(instantMs) {
  const parts = Object.fromEntries(
    copenhagen.formatToParts(new Date(instantMs)).map((p) => [p.type, p.value]),
  );
  return `${parts.year}-${parts.month}-${parts.day} ${parts.hour}:${parts.minute}:${parts.second}`;
}
