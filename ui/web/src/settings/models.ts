// The rules of the models-and-keys section and the dialog's settings answer, read defensively: the
// answer is outside input, so every list and field is checked before a view draws it.
import type { EngineFacts, Provider, ProviderKey } from "../api/types";

export interface CatalogModel {
  id: string;
  label: string;
  chat: boolean;
  code: boolean;
  vision: boolean;
  default_on: boolean;
  context_window?: number;
}

export interface CatalogProvider {
  id: string;
  label: string;
  key_hint: string;
  models: CatalogModel[];
}

export interface DiscoveredModel {
  id: string;
  label?: string;
  context_window?: number;
  vision?: boolean;
}

export interface DiscoveryView {
  status: string;
  checked_at: string;
  error: string;
  count: number;
  extra: DiscoveredModel[];
  missing: string[];
}

export type EnabledModels = Record<string, boolean>;

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function catalogOf(v: unknown): CatalogProvider[] {
  if (!Array.isArray(v)) return [];
  const out: CatalogProvider[] = [];
  for (const p of v) {
    if (!isObj(p) || !str(p.id)) continue;
    const models: CatalogModel[] = [];
    for (const m of Array.isArray(p.models) ? p.models : []) {
      if (!isObj(m) || !str(m.id)) continue;
      models.push({
        id: str(m.id),
        label: str(m.label) || str(m.id),
        chat: m.chat === true,
        code: m.code === true,
        vision: m.vision === true,
        default_on: m.default_on === true,
        context_window: num(m.context_window),
      });
    }
    out.push({ id: str(p.id), label: str(p.label) || str(p.id), key_hint: str(p.key_hint), models });
  }
  return out;
}

export function discoveryOf(v: unknown): Record<string, DiscoveryView> {
  const out: Record<string, DiscoveryView> = {};
  if (!isObj(v)) return out;
  for (const [id, d] of Object.entries(v)) {
    if (!isObj(d)) continue;
    const extra: DiscoveredModel[] = [];
    for (const m of Array.isArray(d.extra) ? d.extra : []) {
      if (isObj(m) && str(m.id))
        extra.push({ id: str(m.id), label: str(m.label) || undefined, context_window: num(m.context_window), vision: m.vision === true });
    }
    out[id] = {
      status: str(d.status),
      checked_at: str(d.checked_at),
      error: str(d.error),
      count: num(d.count) ?? 0,
      extra,
      missing: Array.isArray(d.missing) ? d.missing.filter((x): x is string => typeof x === "string") : [],
    };
  }
  return out;
}

export function providersOf(settings: Record<string, unknown> | undefined): Provider[] {
  const list = settings?.providers;
  if (!Array.isArray(list)) return [];
  const out: Provider[] = [];
  for (const p of list) {
    if (!isObj(p) || !str(p.id)) continue;
    const keys: ProviderKey[] = [];
    for (const k of Array.isArray(p.keys) ? p.keys : []) if (isObj(k)) keys.push({ name: str(k.name), key: str(k.key) });
    out.push({ id: str(p.id), keys });
  }
  return out;
}

export function enabledOf(settings: Record<string, unknown> | undefined): EnabledModels {
  const m = settings?.enabled_models;
  const out: EnabledModels = {};
  if (isObj(m)) for (const [k, v] of Object.entries(m)) if (typeof v === "boolean") out[k] = v;
  return out;
}

// The providers whose first key a save puts in place or replaces: the orchestrator checks each
// against its provider before the save answers, which can take seconds.
export function firstKeyChanges(before: readonly Provider[], after: readonly Provider[]): string[] {
  const out: string[] = [];
  for (const p of after) {
    const now = p.keys?.[0];
    const was = keysOf(before, p.id)[0];
    if (now?.key && (!was || was.name !== now.name || was.key !== now.key)) out.push(p.id);
  }
  return out;
}

export function keysOf(providers: readonly Provider[], id: string): ProviderKey[] {
  return providers.find((p) => p.id === id)?.keys ?? [];
}

// A catalog model follows the stored switch, else its default; a discovered one is on only when switched on.
export function catalogModelOn(enabled: EnabledModels, m: CatalogModel): boolean {
  return m.id in enabled ? enabled[m.id] : m.default_on;
}

export function discoveredModelOn(enabled: EnabledModels, id: string): boolean {
  return enabled[id] === true;
}

// The list a provider's rows are drawn against: none without a key, and none while its first key
// is checked, since the list held until the answer belongs to the key that was replaced.
export function listedView(hasKey: boolean, checking: boolean, view: DiscoveryView | undefined): DiscoveryView | undefined {
  return hasKey && !checking ? view : undefined;
}

export function isMissing(hasKey: boolean, view: DiscoveryView | undefined, id: string): boolean {
  return hasKey && view?.status === "ok" && view.missing.includes(id);
}

export const DUPLICATE_KEY = " 이름의 키가 이미 있어요 — 다른 이름을 쓰세요";

// An unnamed key is called "키 n" with the first n no key of the provider holds: the user is never
// refused for a name they did not type.
function firstFreeName(keys: readonly ProviderKey[]): string {
  for (let n = 1; ; n++) if (!keys.some((k) => k.name === "키 " + n)) return "키 " + n;
}

// Adds a key at the end of the provider's list; names stay unique per provider, since the
// orchestrator restores a masked key by provider and name.
export function addKey(
  providers: readonly Provider[],
  id: string,
  name: string,
  key: string,
): { providers: Provider[] } | { error: string } | null {
  const k = key.trim();
  if (!k) return null;
  const keys = keysOf(providers, id);
  const n = name.trim() || firstFreeName(keys);
  if (keys.some((x) => x.name === n)) return { error: '"' + n + '"' + DUPLICATE_KEY };
  const entry: ProviderKey = { name: n, key: k };
  if (!providers.some((p) => p.id === id)) return { providers: [...providers.map(copyProvider), { id, keys: [entry] }] };
  return { providers: providers.map((p) => (p.id === id ? { id: p.id, keys: [...p.keys.map(copyKey), entry] } : copyProvider(p))) };
}

function copyKey(k: ProviderKey): ProviderKey {
  return { name: k.name, key: k.key };
}

function copyProvider(p: Provider): Provider {
  return { id: p.id, keys: p.keys.map(copyKey) };
}

// Moves the dragged key to the drop row's place; null when nothing changes.
export function moveKey(providers: readonly Provider[], id: string, from: number, to: number): Provider[] | null {
  const keys = keysOf(providers, id);
  if (from === to || from < 0 || to < 0 || from >= keys.length || to >= keys.length) return null;
  const next = keys.map(copyKey);
  const [k] = next.splice(from, 1);
  next.splice(to, 0, k);
  return providers.map((p) => (p.id === id ? { id, keys: next } : copyProvider(p)));
}

// A provider left without keys leaves the list.
export function removeKey(providers: readonly Provider[], id: string, index: number): Provider[] {
  const out: Provider[] = [];
  for (const p of providers) {
    if (p.id !== id) {
      out.push(copyProvider(p));
      continue;
    }
    const keys = p.keys.filter((_, i) => i !== index).map(copyKey);
    if (keys.length) out.push({ id, keys });
  }
  return out;
}

const two = (n: number) => String(n).padStart(2, "0");

export function checkedAtText(iso: string, now: Date): string {
  const t = iso ? new Date(iso) : null;
  if (!t || Number.isNaN(t.getTime())) return "방금";
  const hm = two(t.getHours()) + ":" + two(t.getMinutes());
  const day = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const diff = Math.round((day(now) - day(t)) / 86_400_000);
  if (diff === 0) return "오늘 " + hm;
  if (diff === 1) return "어제 " + hm;
  return two(t.getMonth() + 1) + "-" + two(t.getDate()) + " " + hm;
}

export interface DiscoverLine {
  head: string;
  tone: "ok" | "fail" | "";
  tail: string;
  recheck: boolean;
}

export function discoverLine(view: DiscoveryView | undefined, now: Date): DiscoverLine | null {
  if (!view) return null;
  switch (view.status) {
    case "ok":
      return {
        head: "[v] 키 확인됨",
        tone: "ok",
        tail: " · 이 키로 쓸 수 있는 모델 " + view.count + "개 · " + checkedAtText(view.checked_at, now) + " 확인",
        recheck: true,
      };
    case "failed":
      return { head: "[!] 키 확인 실패 — " + (view.error || "이유를 알 수 없어요"), tone: "fail", tail: "", recheck: true };
    case "unsupported":
      return { head: "", tone: "", tail: "이 공급자는 모델 목록 조회를 지원하지 않아요", recheck: false };
    default:
      return { head: "", tone: "", tail: "[~] 아직 확인하지 않았어요", recheck: true };
  }
}

export type SectionId = "profile" | "subscription" | "usage" | "models" | "mcp" | "skills" | "general" | "licenses";

export const SECTIONS: readonly { id: SectionId; label: string }[] = [
  { id: "profile", label: " 프로필" },
  { id: "subscription", label: " 구독" },
  { id: "usage", label: " 사용량" },
  { id: "models", label: " 모델 설정" },
  { id: "mcp", label: " MCP 서버" },
  { id: "skills", label: " Skills" },
  { id: "general", label: " 일반" },
  { id: "licenses", label: " 오픈소스 라이선스" },
];

export function sectionMarker(id: SectionId, o: { hasKey: boolean; mcpOn: number; skillsOn: number }): string {
  switch (id) {
    case "profile":
      return "[@]";
    case "subscription":
      return "[₩]";
    case "usage":
      return "[%]";
    case "models":
      return o.hasKey ? "[#]" : "[ ]";
    case "mcp":
      return "[" + (o.mcpOn || " ") + "]";
    case "skills":
      return "[" + (o.skillsOn || " ") + "]";
    case "general":
      return "[=]";
    case "licenses":
      return "[©]";
  }
}

export function isSection(v: unknown): v is SectionId {
  return SECTIONS.some((s) => s.id === v);
}

export function webSearchStatus(e: EngineFacts | null | undefined): string {
  const src = e?.web_search_source;
  if (src === "byok") return "[#] 내 Tavily 키로 동작 중 — chat·code 두 모드 모두에서 web_search 사용 가능.";
  if (src === "plan") {
    return e?.tavily_key_set
      ? "[#] 요금제로 제공 중 — 검색도 요금제 한도에 포함됩니다. 저장해 둔 내 키를 쓰려면 위 '모델 소스 우선순위'를 '내 키 우선'으로 바꾸세요."
      : "[#] 요금제로 제공 중 — 검색도 요금제 한도에 포함됩니다. 아래에 내 키를 넣고 '내 키 우선'을 고르면 그쪽을 씁니다.";
  }
  return "[ ] 사용 불가 — 미렐 계정으로 로그인하거나, 아래에 Tavily 키를 넣으세요.";
}

// The weekly share used: whole percents rounded down, held at 1 to 100 once anything is spent.
export function usedPercent(spent: number, cap: number): number {
  if (!(cap > 0) || !(spent > 0)) return 0;
  return Math.min(100, Math.max(1, Math.floor((spent * 100) / cap)));
}

export function usageBar(spent: number, cap: number): string {
  const filled = Math.min(25, Math.max(0, Math.round((spent / cap) * 25)));
  return "█".repeat(filled) + "░".repeat(25 - filled);
}
