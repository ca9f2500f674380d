// The user's account: the sign-in state, polled faster while a sign-in waits in the browser, and
// this device's record while signed in.
import type { AuthStatus, DeviceRecord } from "../api/types";
import { errorText, type Store } from "./store";

export const AUTH_POLL_MS = 6000;
export const AUTH_PENDING_POLL_MS = 2000;
export const DEVICE_POLL_MS = 15000;
// The idle page's ping names the account status by a tag. While that tag is heard and stays the
// one the status in hand was asked under, the poll has nothing to learn and asks nothing; a new
// tag asks at once. Now and then it asks all the same.
export const AUTH_RECHECK_MS = 120_000;

export interface AccountState {
  auth: AuthStatus | null;
  device: DeviceRecord | null;
}

export function initialAccount(): AccountState {
  return { auth: null, device: null };
}

export class Account {
  private authTimer: unknown = null;
  // The tag the latest ping named, and when.
  private tag: string | undefined;
  private tagAt = 0;
  // The tag named before the status in hand was asked for, and when it was asked.
  private askedUnder: string | undefined;
  private askedAt = 0;

  constructor(private readonly store: Store) {}

  noteAuthTag = (tag: unknown): void => {
    if (typeof tag !== "string") return;
    const changed = this.tag !== undefined && tag !== this.tag;
    this.tag = tag;
    this.tagAt = this.store.d.now();
    if (changed) this.restartAuthPoll();
  };

  // Nothing can have changed: the pings keep naming the tag the status in hand was asked under.
  private unchanged(): boolean {
    const now = this.store.d.now();
    return (
      this.tag !== undefined && this.tag === this.askedUnder && now - this.tagAt <= AUTH_POLL_MS && now - this.askedAt < AUTH_RECHECK_MS
    );
  }

  start(): void {
    this.restartAuthPoll();
    void this.deviceTick();
  }

  restartAuthPoll(): void {
    this.store.cancel(this.authTimer);
    this.authTimer = null;
    void this.authTick(true);
  }

  private authTick = async (always = false): Promise<void> => {
    const { store } = this;
    if (!store.alive) return;
    const wasPending = !!store.state.auth?.pending;
    if (!always && !wasPending && this.unchanged()) {
      this.authTimer = store.later(() => void this.authTick(), AUTH_POLL_MS);
      return;
    }
    const under = this.tag;
    const at = store.d.now();
    try {
      const a = await store.api.getAuthStatus();
      if (!store.alive) return;
      if (a) {
        // Only a status in hand counts as asked under that tag: after a failure the next tick asks.
        this.askedUnder = under;
        this.askedAt = at;
      }
      // An unchanged status keeps its object, so the sidebar is not redrawn every poll.
      if (a && JSON.stringify(a) !== JSON.stringify(store.state.auth)) store.set({ auth: a });
    } catch {
      // keep the previous status
    }
    if (!store.alive) return;
    const pending = !!store.state.auth?.pending;
    if (pending !== wasPending) {
      this.restartAuthPoll();
      return;
    }
    store.cancel(this.authTimer);
    this.authTimer = store.later(() => void this.authTick(), pending ? AUTH_PENDING_POLL_MS : AUTH_POLL_MS);
  };

  private deviceTick = async (): Promise<void> => {
    const { store } = this;
    if (!store.alive) return;
    store.later(() => void this.deviceTick(), DEVICE_POLL_MS);
    await this.reloadDevice();
  };

  // Also run at once after a verification, so the banner goes without waiting for the poll.
  reloadDevice = async (): Promise<void> => {
    const { store } = this;
    if (!store.alive) return;
    if (!store.state.auth?.logged_in) {
      if (store.state.device) store.set({ device: null });
      return;
    }
    try {
      const r = await store.api.getDevices();
      if (!store.alive) return;
      const mine = Array.isArray(r?.devices) ? r.devices.find((d) => d?.this_device) : undefined;
      store.set({ device: mine ?? null });
    } catch {
      // keep the previous record
    }
  };

  // Pending only once the orchestrator took the sign-in: a refused one (one already waiting, or a
  // build without sign-in) leaves the status as it was and says why.
  signIn = async (): Promise<void> => {
    const { store } = this;
    store.set({ actionError: "" });
    try {
      await store.api.startLogin();
    } catch (e) {
      if (store.alive) store.set({ actionError: errorText(e) });
      return;
    }
    if (!store.alive) return;
    const prev = store.state.auth ?? { configured: false, logged_in: false };
    store.set({ auth: { ...prev, pending: true } });
    store.cancel(this.authTimer);
    this.authTimer = store.later(() => void this.authTick(), AUTH_PENDING_POLL_MS);
  };

  signOut = async (): Promise<void> => {
    const { store } = this;
    store.set({ actionError: "" });
    try {
      await store.api.logout();
      const a = await store.api.getAuthStatus();
      if (store.alive && a) store.set({ auth: a });
    } catch (e) {
      if (store.alive) store.set({ actionError: errorText(e) });
    }
  };
}
