// Small map files made for the tests of the map pieces.
export interface MapSpec {
  size?: string;
  local?: string;
  preview?: string;
  maxPlayers?: number;
  theater?: string;
  name?: string;
  waypoints?: Record<number, number>;
  noMap?: boolean;
}

export function mapText(spec: MapSpec): string {
  const lines: string[] = ['[Basic]'];
  if (spec.name !== undefined) lines.push(`Name=${spec.name}`);
  if (spec.maxPlayers !== undefined) lines.push(`MaxPlayers=${spec.maxPlayers}`);
  if (spec.preview) lines.push('[Preview]', `Size=${spec.preview}`);
  if (!spec.noMap) {
    lines.push('[Map]', `Size=${spec.size ?? '0,0,10,10'}`, `Theater=${spec.theater ?? 'SNOW'}`);
    if (spec.local) lines.push(`LocalSize=${spec.local}`);
  }
  lines.push('[Waypoints]');
  for (const [k, v] of Object.entries(spec.waypoints ?? { 0: 5010, 1: 6012 })) lines.push(`${k}=${v}`);
  return lines.join('\r\n') + '\r\n';
}

export const mapBytes = (spec: MapSpec) => new TextEncoder().encode(mapText(spec));
