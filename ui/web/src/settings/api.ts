// What the settings sections share: the calls the dialog makes and the fields a save may send.
// Types only, so every section and the dialog's session (state/settings.ts) can name them without
// importing the dialog (or each other).
import type * as client from "../api/client";
import type { Provider } from "../api/types";
import type { SubscriptionApi } from "../subscription/useSubscription";
import type { McpServer } from "./mcp";
import type { EnabledModels } from "./models";

// The subscription section's calls are its hook's own.
export type SettingsApi = SubscriptionApi &
  Pick<
    typeof client,
    | "getSettings"
    | "saveSettings"
    | "discoverModels"
    | "listSkills"
    | "getMcpStatus"
    | "getDevices"
    | "removeDevice"
    | "getPlanUsage"
    | "saveSkill"
    | "setSkillState"
    | "deleteSkill"
    | "readSkillFile"
    | "writeSkillFile"
    | "deleteSkillFile"
    | "addSkillFile"
    | "previewSkillImport"
    | "importSkills"
    | "revealSkills"
  >;

export interface SavePatch {
  mcp_servers?: McpServer[];
  tavily_api_key?: string;
  providers?: Provider[];
  enabled_models?: EnabledModels;
  source_priority?: string;
  user_callname?: string;
  user_instructions?: string;
  agent_credentials_visible?: boolean;
  agent_without_sandbox?: boolean;
  agent_readable_folders?: string[];
  agent_reachable_local?: string[];
}
