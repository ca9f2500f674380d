// The licence inventory as the panel reads it: one list in the order executables, data, page
// packages, desktop packages, each entry tagged with its group, and the search over it.
export interface LicenseRecord {
  name: string;
  version: string;
  license: string;
  notice: string;
  repository: string;
  text: string;
}

export interface LicenseInventory {
  generatedAt: string;
  executables: LicenseRecord[];
  assets: LicenseRecord[];
  npm: LicenseRecord[];
  debian: LicenseRecord[];
}

export interface LicenseEntry extends LicenseRecord {
  group: string;
  key: string;
}

export const LICENSE_GROUPS: readonly { field: keyof Omit<LicenseInventory, "generatedAt">; label: string }[] = [
  { field: "executables", label: "바이너리" },
  { field: "assets", label: "번들 데이터" },
  { field: "npm", label: "npm" },
  { field: "debian", label: "Debian" },
];

export function licenseEntries(inv: LicenseInventory): LicenseEntry[] {
  const out: LicenseEntry[] = [];
  for (const g of LICENSE_GROUPS) {
    const list = Array.isArray(inv[g.field]) ? inv[g.field] : [];
    for (const r of list) out.push({ ...r, group: g.label, key: g.label + "\0" + r.name + "\0" + r.version });
  }
  return out;
}

export function licenseGroupsNote(entries: readonly LicenseEntry[]): string {
  return LICENSE_GROUPS.map((g) => g.label + " " + entries.filter((e) => e.group === g.label).length + "개").join(" · ");
}

export function matchesLicense(e: LicenseRecord, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return e.name.toLowerCase().includes(q) || e.license.toLowerCase().includes(q);
}
