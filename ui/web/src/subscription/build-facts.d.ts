// Set by the build (vite.config.ts `define`).
declare const __DOVRIK_SUPPORT_EMAIL__: string;
declare const __DOVRIK_BROKER_OPERATOR__: string;
