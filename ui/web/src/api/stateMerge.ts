// Structural sharing of the polled state: an unchanged answer gives the identical object, and a
// changed task gives a new list in which every other task is the object it was before.
import type { State, Task } from "./types";
import { normalizeAssemble } from "../state/assemble";

interface Cache {
  text: string;
  state: State;
  raw: Map<string, string>;
}

export function normalizeTask(t: Task): Task {
  if (t && typeof t === "object" && "assemble" in t && t.assemble !== undefined) {
    return { ...t, assemble: normalizeAssemble(t.assemble) };
  }
  return t;
}

function jsonText(v: unknown): string {
  try {
    return JSON.stringify(v) ?? "";
  } catch {
    return "";
  }
}

export class StateMerge {
  private cache: Cache | null = null;

  merge(text: string): State {
    const cache = this.cache;
    if (cache && cache.text === text) return cache.state;

    const parsed: unknown = JSON.parse(text);
    const obj = (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? parsed : {}) as Record<string, unknown>;
    const incoming: unknown[] = Array.isArray(obj.tasks) ? obj.tasks : [];
    const raw = new Map<string, string>();
    let same = cache !== null && incoming.length === cache.state.tasks.length;
    const tasks: Task[] = [];
    const cachedById = new Map<string, Task>();
    if (cache) for (const t of cache.state.tasks) cachedById.set(t.id, t);

    incoming.forEach((item, i) => {
      const t = item as Task;
      const txt = jsonText(t);
      const id = typeof t?.id === "string" ? t.id : "";
      raw.set(id, txt);
      const prev = cache?.raw.get(id);
      const prevObj = cachedById.get(id);
      if (cache && prev !== undefined && prev === txt && prevObj) {
        tasks.push(prevObj);
        if (cache.state.tasks[i] !== prevObj) same = false;
      } else {
        tasks.push(normalizeTask(t));
        same = false;
      }
    });

    const others = Object.keys(obj).filter((k) => k !== "tasks");
    let othersSame = false;
    if (cache) {
      const prevOthers = Object.keys(cache.state).filter((k) => k !== "tasks");
      othersSame =
        prevOthers.length === others.length &&
        others.every((k) => k in cache.state && (cache.state[k] === obj[k] || jsonText(cache.state[k]) === jsonText(obj[k])));
    }

    let state: State;
    if (cache && same && othersSame) {
      state = cache.state;
    } else {
      state = { ...obj, tasks: cache && same ? cache.state.tasks : tasks } as State;
    }
    this.cache = { text, state, raw };
    return state;
  }
}
