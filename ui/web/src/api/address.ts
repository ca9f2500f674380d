// Where the orchestrator listens. The desktop shell hands the page the address it gave the
// orchestrator (DOVRIK_ADDR) before any script of the page runs; without one, the default.
declare global {
  interface Window {
    __DOVRIK_API__?: unknown;
  }
}

export const DEFAULT_API_HOST = "127.0.0.1:43117";

// The shell hands over only this form; anything else is not an address it gave.
const LOOPBACK_HOST = /^127\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){2}:([1-9]\d{0,4})$/;

export function apiHostFrom(value: unknown): string {
  if (typeof value !== "string") return DEFAULT_API_HOST;
  const m = LOOPBACK_HOST.exec(value);
  if (m === null || Number(m[4]) > 65535) return DEFAULT_API_HOST;
  return value;
}

export function apiHost(): string {
  if (typeof window === "undefined") return DEFAULT_API_HOST;
  let value: unknown;
  try {
    value = window.__DOVRIK_API__;
  } catch {
    value = undefined;
  }
  return apiHostFrom(value);
}
