import type { SettingsApi } from "./SettingsModal";

export function SkillsPanel(_p: { api: SettingsApi; onCount: (n: number) => void }) {
  return null;
}
