// What the user does to conversations: start one, send to it, steer, interrupt or stop its run,
// fork, rewind and delete it, and the code task that installs git.
import type { Attachment, Restore } from "../api/types";
import type { Models } from "./models";
import type { Lane, Navigation } from "./navigation";
import { policyToSend } from "./prefs";
import type { RootState } from "./root";
import type { Settings } from "./settings";
import { errorStatus, errorText, type Store } from "./store";
import { INTERRUPT_LIMIT_MS, INTERRUPT_POLL_MS, type Sync } from "./sync";
import { truncate } from "./taskLog";
import type { Transcript } from "./transcript";

export const TEXTS = {
  deleteRunning: "지금 돌고 있는 대화예요. 끝나거나 멈춘 뒤에 지울 수 있어요.",
  deleteAllRunning: "돌고 있는 대화가 있어요. 끝나거나 멈춘 뒤에 지울 수 있어요.",
  deleteFailed: "대화를 지우지 못했어요: ",
  forkBusy: "지금은 분기할 수 없어요: ",
  forkFailed: "분기하지 못했어요: ",
  rewindBusy: "지금은 되돌릴 수 없어요: ",
  rewindFailed: "되돌리지 못했어요: ",
  interruptWait: "중단을 기다리는 중입니다. 실행이 끝나면 입력한 지시를 다시 보내 주세요.",
} as const;

export const GIT_INSTALL_INSTRUCTION = [
  "이 컴퓨터에 git 을 설치해 주세요. 다음 순서를 지켜 주세요.",
  "1. 먼저 `git --version` 으로 git 이 이미 설치돼 있는지 확인하세요. 설치돼 있는데 프로그램이 찾지 못하는 것이라면 설치하지 말고, git 이 어디에 있는지와 PATH 에 추가하는 방법을 설명해 주세요.",
  "2. 설치돼 있지 않으면 운영체제의 공식 패키지 관리자로 설치하세요: Windows 는 `winget install --id Git.Git -e` (없으면 choco 나 scoop), macOS 는 `xcode-select --install` 또는 Homebrew 의 `brew install git`, Linux 는 배포판의 apt, dnf 또는 pacman. 임의의 URL 에서 무언가를 내려받아 실행하는 방식은 절대 쓰지 마세요.",
  "3. `git --version` 으로 설치를 확인하고 그 출력을 보여 주세요.",
  "4. 관리자 권한이 필요하면 거기서 멈추고, 사용자가 직접 실행할 정확한 명령을 알려 주세요. 권한 요청 창에는 당신이 답할 수 없습니다.",
  "5. 마지막으로, 다음 작업부터 검증 루프(체크포인트, diff, 되돌리기)가 앱을 다시 시작하지 않아도 저절로 켜진다고 사용자에게 알려 주세요.",
].join("\n");

export interface TasksState {
  // A new code task waits for a folder switch before it is sent.
  queuedSend: boolean;
  gitBusy: boolean;
}

export function initialTasks(): TasksState {
  return { queuedSend: false, gitBusy: false };
}

export interface TaskPeers {
  sync: Sync;
  transcript: Transcript;
  nav: Navigation;
  models: Models;
  settings: Settings;
}

function restoreNotice(prefix: string, restore: Restore | undefined): string {
  const att = restore?.attachments;
  if (!att || att.length === 0) return "";
  return prefix + " — 첨부 " + att.length + "개(" + att.map((a) => a.name).join(", ") + ")는 다시 붙여 주세요.";
}

export class Tasks {
  // Counts the sends the user gave up on: a new code task still waiting for its folder is not sent
  // after its composer let go of it.
  private abandoned = 0;

  constructor(
    private readonly store: Store,
    private readonly p: TaskPeers,
  ) {}

  // The user stopped waiting for a send that got no answer: its request is given up and the
  // composer keeps the text.
  abandonSend = (): void => {
    this.abandoned++;
    this.store.api.abandonSends();
  };

  // A 409 is the orchestrator refusing while a run holds the task: the busy text, not reported.
  private refused(e: unknown, busy: string, failed: string, where: string): void {
    if (!this.store.alive) return;
    if (errorStatus(e) === 409) this.store.set({ actionError: busy });
    else {
      this.store.d.report("error", e, where);
      this.store.set({ actionError: failed + errorText(e) });
    }
  }

  create = async (lane: Lane, text: string, mode: string, attachments?: Attachment[], startPlan = false): Promise<boolean> => {
    const { store, p } = this;
    store.set({ actionError: "" });
    const model = p.models.modelOf(lane);
    try {
      const r = await store.api.createTask({
        kind: lane,
        instruction: text,
        mode,
        attachments,
        model: model || undefined,
        assemble: store.state.assemble,
        reasoning: p.models.reasoningOf(lane),
        subsessions: lane === "code" ? policyToSend(store.state.subsessions) : undefined,
        start_plan: lane === "code" && startPlan,
      });
      if (!store.alive) return false;
      store.set({ pendingSelection: r?.task_id ?? null });
      return true;
    } catch (e) {
      if (store.alive) store.set({ actionError: errorText(e) });
      return false;
    }
  };

  createAfterSwitch = async (text: string, mode: string, attachments?: Attachment[], startPlan = false): Promise<boolean> => {
    const { store } = this;
    const gen = store.state.navGen;
    const abandoned = this.abandoned;
    if (store.state.folderSwitch) store.set({ queuedSend: true });
    const ok = await this.p.settings.switched();
    store.set({ queuedSend: false });
    if (!ok || !store.alive || abandoned !== this.abandoned) return false;
    const created = await this.create("code", text, mode, attachments, startPlan);
    // The user went elsewhere meanwhile: do not pull them back.
    if (created && store.state.navGen !== gen) store.set({ pendingSelection: null });
    return created;
  };

  send = async (
    text: string,
    attachments?: Attachment[],
    model?: string,
    mode?: string,
    reasoning?: string,
    startPlan = false,
  ): Promise<boolean> => {
    const { store } = this;
    store.set({ actionError: "" });
    const id = store.state.selected;
    if (!id) return false;
    const t = store.taskById(id);
    const code = t?.kind !== "chat";
    try {
      await store.api.sendMessage(id, {
        text,
        attachments,
        model: model || undefined,
        mode: code ? mode : undefined,
        assemble: store.state.assemble,
        reasoning,
        subsessions: code ? policyToSend(store.state.subsessions, t?.subsessions ?? {}) : undefined,
        start_plan: code && startPlan,
      });
      return true;
    } catch (e) {
      if (store.alive) store.set({ actionError: errorText(e) });
      return false;
    }
  };

  // "[→] 다시 시도" on a failed answer: the conversation's last message goes again as it was typed
  // (the page keeps no attachments of a sent message).
  retryLast = async (): Promise<boolean> => {
    const { store } = this;
    const id = store.state.selected;
    if (!id || store.state.state.running_task) return false;
    let text = "";
    for (const turn of store.state.log.tasks.get(id)?.turns ?? []) {
      for (const e of turn.entries) if (e.type === "user-instruction" && typeof e.payload?.text === "string") text = e.payload.text;
    }
    if (!text) return false;
    const t = store.taskById(id);
    const lane: Lane = t?.kind === "chat" ? "chat" : "code";
    return this.send(text, undefined, this.p.models.modelOf(lane), t?.mode, this.p.models.reasoningOf(lane));
  };

  interruptAndResend = async (text: string, attachments?: Attachment[], mode?: string): Promise<boolean> => {
    const { store } = this;
    const id = store.state.selected;
    if (!id || id !== store.state.state.running_task) return false;
    store.set({ actionError: "" });
    const lane: Lane = store.taskById(id)?.kind === "chat" ? "chat" : "code";
    try {
      await store.api.stopTask(id);
      const began = store.d.now();
      for (;;) {
        const st = await store.api.fetchState();
        if (!store.alive) return false;
        if (!st.running_task) break;
        if (st.running_task !== id || store.d.now() - began >= INTERRUPT_LIMIT_MS) {
          store.set({ actionError: TEXTS.interruptWait });
          return false;
        }
        await store.sleep(INTERRUPT_POLL_MS);
        if (!store.alive) return false;
      }
    } catch (e) {
      if (store.alive) store.set({ actionError: errorText(e) });
      return false;
    }
    return this.send(text, attachments, this.p.models.modelOf(lane), mode, this.p.models.reasoningOf(lane));
  };

  stopRunning = async (): Promise<void> => {
    const { store } = this;
    store.set({ actionError: "" });
    const id = store.state.state.running_task;
    if (!id) return;
    try {
      await store.api.stopTask(id);
    } catch (e) {
      if (store.alive) store.set({ actionError: errorText(e) });
      return;
    }
    await this.p.sync.followStop(id);
  };

  stopSubSession = async (): Promise<void> => {
    const { store } = this;
    store.set({ actionError: "" });
    const id = store.state.selected;
    if (!id) return;
    try {
      await store.api.stopTask(id);
    } catch (e) {
      if (store.alive && errorStatus(e) !== 409) store.set({ actionError: errorText(e) });
    }
  };

  deleteConversation = async (id: string): Promise<void> => {
    const { store } = this;
    store.set({ actionError: "" });
    try {
      await store.api.deleteTask(id);
      if (!store.alive) return;
      this.p.transcript.drop([id, ...store.state.state.tasks.filter((t) => t.parent_id === id).map((t) => t.id)]);
    } catch (e) {
      this.refused(e, TEXTS.deleteRunning, TEXTS.deleteFailed, "deleteConversation");
    }
  };

  deleteAll = async (): Promise<void> => {
    const { store } = this;
    store.set({ actionError: "" });
    try {
      await store.api.deleteAllTasks();
      if (!store.alive) return;
      store.set({ ...this.p.transcript.dropPatch(store.state.log.order), selected: null });
    } catch (e) {
      this.refused(e, TEXTS.deleteAllRunning, TEXTS.deleteFailed, "deleteAllConversations");
    }
  };

  fork = async (taskId: string, entryId: string, inclusive: boolean): Promise<void> => {
    const { store } = this;
    store.set({ actionError: "" });
    const kind = store.taskById(taskId)?.kind;
    try {
      const r = await store.api.forkTask(taskId, entryId, inclusive);
      if (!store.alive) return;
      const patch: Partial<RootState> = {
        lane: kind === "code" ? "code" : "chat",
        pendingSelection: r?.task_id ?? null,
        actionError: restoreNotice("분기했어요", r?.restore),
      };
      if (r?.task_id && r.restore?.text) patch.followPrefill = this.p.nav.followDraft(r.task_id, r.restore.text);
      store.set(patch);
    } catch (e) {
      this.refused(e, TEXTS.forkBusy + errorText(e), TEXTS.forkFailed, "forkConversation");
    }
  };

  rewind = async (taskId: string, entryId: string, files = false): Promise<void> => {
    const { store } = this;
    store.set({ actionError: "" });
    try {
      const r = await store.api.rewindTask(taskId, entryId, files);
      if (!store.alive) return;
      const patch: Partial<RootState> = {
        log: truncate(store.state.log, taskId, entryId),
        // Where the folder as it was went, so the user can take files back from it.
        actionError: [restoreNotice("되돌렸어요", r?.restore), r?.files_saved_note ?? ""].filter(Boolean).join(" "),
      };
      if (r?.restore?.text) patch.followPrefill = this.p.nav.followDraft(taskId, r.restore.text);
      store.set(patch);
    } catch (e) {
      this.refused(e, TEXTS.rewindBusy + errorText(e), TEXTS.rewindFailed, "rewindConversation");
    }
  };

  installGit = async (): Promise<void> => {
    const { store } = this;
    if (store.state.gitBusy) return;
    store.set({ actionError: "", gitBusy: true });
    try {
      const r = await store.api.createTask({
        kind: "code",
        instruction: GIT_INSTALL_INSTRUCTION,
        mode: "accept",
        model: store.state.codeModel || undefined,
        reasoning: this.p.models.reasoningOf("code"),
        subsessions: policyToSend(store.state.subsessions),
      });
      if (store.alive) store.set({ lane: "code", pendingSelection: r?.task_id ?? null });
    } catch (e) {
      if (store.alive) store.set({ actionError: errorText(e) });
    } finally {
      if (store.alive) store.set({ gitBusy: false });
    }
  };
}
