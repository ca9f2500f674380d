// Records of the local API as the page reads and sends them, entry payloads included. Members the
// page does not read are kept as they came (the index signatures), so later views can use them
// without a change here.
export interface Task {
  id: string;
  kind?: string;
  instruction?: string;
  model?: string;
  mode?: string;
  parent_id?: string;
  sub_state?: string;
  repo_dir?: string;
  created_at?: string;
  updated_at?: string;
  assemble?: AssembleConfig;
  context_tokens?: number;
  context_limit?: number;
  tokens?: { prompt?: number; completion?: number; cache_hit?: number };
  cost_usd?: number;
  // The part of cost_usd that is an estimate (replies whose usage never came).
  estimated_cost_usd?: number;
  title?: string;
  repo_dir_missing?: boolean;
  mode_demoted?: boolean;
  [key: string]: unknown;
}

export interface State {
  tasks: Task[];
  running_task?: string;
  plan_pending?: string;
  // Changes whenever the state does; the health answer names the current one alike.
  state_tag?: string;
  [key: string]: unknown;
}

export interface Entry {
  id: string;
  task_id: string;
  turn: number;
  lane: string;
  type: string;
  at: string;
  payload?: Record<string, unknown> | null;
  [key: string]: unknown;
}

export interface Delta {
  task_id: string;
  text: string;
  message_id?: string;
  kind?: string;
}

export interface PreviewCmd {
  action: string;
  url?: string;
  title?: string;
  port?: number;
}

export interface Truncated {
  task_id: string;
  from: string;
}

export interface ToolFrame {
  task_id: string;
  call_id: string;
  tool?: string;
  command?: string;
  state: string;
  started_at?: string;
  ended_at?: string;
  timeout_ms?: number;
  exit?: number;
  seq: number;
  mode: "append" | "replace";
  text: string;
  // The agent no longer had some of the output before this text.
  cut?: boolean;
  [key: string]: unknown;
}

export interface WorkplanSnapshot {
  dir: string;
  exists: boolean;
  plan?: unknown;
  error?: string;
  seq: number;
  [key: string]: unknown;
}

// A settings change the assistant asks the user to approve (a skill or an MCP server).
export interface ChangeLine {
  label?: string;
  value?: string;
  code?: boolean;
  masked?: boolean;
}

export interface ChangeFile {
  path?: string;
  status?: string;
  lines?: number;
  exec?: boolean;
  before?: string;
  after?: string;
  truncated?: boolean;
}

export interface ChangeRequest {
  kind?: string;
  action?: string;
  name?: string;
  target?: string;
  lines?: ChangeLine[];
  files?: ChangeFile[];
  warning?: string;
}

export interface PermissionRequest {
  id?: string;
  permission?: string;
  patterns?: string[];
  actor?: string;
  diff?: string;
  change?: ChangeRequest;
  [key: string]: unknown;
}

export interface Gate {
  reason: "accept-gate" | "cap-fallback" | "permission" | string;
  turn: number;
  permission?: PermissionRequest;
  waiting?: number;
  [key: string]: unknown;
}

export interface ModelInfo {
  id: string;
  label?: string;
  [key: string]: unknown;
}

export interface EngineFacts {
  has_key?: boolean;
  configured?: boolean;
  producer_live?: boolean;
  producer_migrating?: boolean;
  producer_starting?: boolean;
  git_available?: boolean;
  code_lane_blocked_by_plan?: boolean;
  opencode_detected?: boolean;
  repo_dir?: string;
  repo_dir_skipped?: { dir?: string; reason?: string } | null;
  settings_notice?: string;
  history_notice?: string;
  chat_models?: ModelInfo[];
  chat_default?: string;
  code_models?: ModelInfo[];
  code_default?: string;
  sub_models?: ModelInfo[];
  // The coding agent can start sub-agents of its own.
  subsessions_available?: boolean;
  // Why the coding agent's sandbox cannot be made on this machine (absent when it can).
  sandbox_unavailable?: string;
  // The agent runs without its sandbox, as the user allowed.
  agent_unsandboxed?: boolean;
  settings?: Record<string, unknown> & { providers?: Provider[] };
  catalog?: unknown;
  discovery?: unknown;
  [key: string]: unknown;
}

export interface ProviderKey {
  name: string;
  key: string;
  [key: string]: unknown;
}

export interface Provider {
  id: string;
  keys: ProviderKey[];
  [key: string]: unknown;
}

export interface AuthStatus {
  configured: boolean;
  logged_in: boolean;
  nickname?: string;
  email?: string;
  pending?: boolean;
}

export interface VersionInfo {
  current?: string;
  status?: string;
  target?: string;
  download_url?: string;
  enforced?: boolean;
}

export interface Restore {
  text?: string;
  attachments?: { name: string; [key: string]: unknown }[];
}

export interface ReportPreview {
  can_send: boolean;
  reason?: string;
  log_path?: string;
  body?: string;
  truncated?: boolean;
  [key: string]: unknown;
}

// Collaboration settings of a conversation, as a task carries them and a request sends them.
export interface AssembleConfig {
  enabled: boolean;
  models: string[];
  max_calls: number;
  max_cost_usd: number;
  max_week_percent: number;
}

// Which sub-sessions a code task may open; an empty policy allows all.
export interface SubsessionPolicy {
  disabled?: true;
  deny?: string[];
}

export interface ModelReasoning {
  levels?: string[];
  default?: string;
}

export interface Attachment {
  name: string;
  text?: string;
  base64?: string;
  is_text?: boolean;
  [key: string]: unknown;
}

export interface CreateTaskRequest {
  kind?: "chat" | "code";
  instruction: string;
  mode?: string;
  attachments?: Attachment[];
  model?: string;
  assemble?: AssembleConfig;
  reasoning?: string;
  subsessions?: SubsessionPolicy;
  start_plan?: boolean;
}

export interface MessageRequest {
  text: string;
  attachments?: Attachment[];
  model?: string;
  mode?: string;
  assemble?: AssembleConfig;
  reasoning?: string;
  subsessions?: SubsessionPolicy;
  start_plan?: boolean;
}

export interface SettingsSave {
  deepseek_api_key?: string;
  repo_dir?: string;
  mcp_servers?: unknown[];
  tavily_api_key?: string;
  providers?: unknown[];
  enabled_models?: Record<string, unknown>;
  source_priority?: string;
  user_callname?: string;
  user_instructions?: string;
  turn_max_requests?: number;
  turn_max_cost_usd?: number;
  task_max_cost_usd?: number;
  agent_credentials_visible?: boolean;
  agent_without_sandbox?: boolean;
  agent_readable_folders?: string[];
  agent_reachable_local?: string[];
}

export interface ClientLogRecord {
  kind: string;
  message: string;
  where?: string;
  stack?: string;
}

export interface DeviceRecord {
  this_device?: boolean;
  [key: string]: unknown;
}

// The payload of an "assemble" entry: one collaboration call, as it runs and as it ended.
export interface AssembleCall {
  call_id: string;
  leader?: string;
  model?: string;
  label?: string;
  source?: string;
  role?: string;
  status?: string;
  question?: string;
  text?: string;
  usage?: { prompt?: number; completion?: number };
  cost_usd?: number;
  requested_model?: string;
  phase?: string;
  error_code?: string;
  finish_reason?: string;
  worker_id?: string;
  step?: string;
  tool?: string;
  resource?: string;
  decision?: string;
  handoff?: AssembleHandoff;
  handoff_error?: string;
  [key: string]: unknown;
}

export interface AssembleHandoff {
  result?: string;
  staged_files?: string[];
  tool_failures?: string[];
  [key: string]: unknown;
}

// A failed model call as a marker entry records it.
export interface RunError {
  kind?: string;
  message?: string;
  status?: number;
  code?: string;
  source?: string;
  retryable?: boolean;
}

// The payload of an "engine-marker" entry.
export interface MarkerPayload {
  kind?: string;
  detail?: string;
  error?: RunError | null;
}

// Line counts of a file an activity entry wrote.
export interface FileStat {
  added?: number;
  removed?: number;
  new_file?: boolean;
}
