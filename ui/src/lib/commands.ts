// The command client: one method per command of the core, named after it in lower camel case.
// Positional arguments become the keys of the argument object; each method hands back the
// promise of the call unchanged, typed as the command's reply is declared.
import { Channel, invoke } from './bridge';
import type {
  BatchOptions,
  CommandReplies,
  CommandStreams,
  HotFolderRule,
  IntegrationTarget,
  Masking,
  Ontology,
  Operation,
  PondMode,
  Settings
} from './generated/page-records';

type Args = Record<string, unknown>;
type Command = keyof CommandReplies;
const call = <C extends Command>(cmd: C, args: Args = {}) => invoke<CommandReplies[C]>(cmd, args);

export const commands = {
  // Session and account
  appState: () => call('app_state'),
  signIn: () => call('sign_in'),
  cancelSignIn: () => call('cancel_sign_in'),
  openSignInPage: (url: string) => call('open_sign_in_page', { url }),
  signOut: () => call('sign_out'),
  refreshAccount: () => call('refresh_account'),
  reportError: (message: string) => call('report_error', { message }),
  // Batch
  batchAdd: (paths: string[]) => call('batch_add', { paths }),
  batchRemove: (id: string) => call('batch_remove', { id }),
  batchClear: () => call('batch_clear'),
  batchSetSelected: (selected: Operation[]) => call('batch_set_selected', { selected }),
  batchSetOptions: (options: BatchOptions) => call('batch_set_options', { options }),
  batchRun: (resume = false) => call('batch_run', { resume }),
  batchStop: () => call('batch_stop'),
  // Files and shares
  saveCopy: (from: string, to: string) => call('save_copy', { from, to }),
  saveText: (text: string, to: string) => call('save_text', { text, to }),
  reveal: (path: string) => call('reveal', { path }),
  openPath: (path: string) => call('open_path', { path }),
  revokeShare: (documentId: string, shareId: string, historyId: string | null = null) =>
    call('revoke_share', { documentId, shareId, historyId }),
  // Batch chat
  chatOpen: () => call('chat_open'),
  chatAsk: (id: string, question: string, onDelta: (piece: CommandStreams['chat_ask']) => void) =>
    call('chat_ask', { id, question, onDelta: new Channel(onDelta) }),
  chatStop: (id: string) => call('chat_stop', { id }),
  chatClose: (id: string) => call('chat_close', { id }),
  // Video jobs
  jobsRefresh: () => call('jobs_refresh'),
  jobCancel: (id: string) => call('job_cancel', { id }),
  jobDownload: (id: string) => call('job_download', { id }),
  // History
  historyRemove: (id: string) => call('history_remove', { id }),
  historyClear: () => call('history_clear'),
  // Settings, drop window and desktop
  settingsSet: (settings: Settings) => call('settings_set', { settings }),
  quickDrop: (paths: string[]) => call('quick_drop', { paths }),
  redactClipboard: () => call('redact_clipboard'),
  toggleDrop: () => call('toggle_drop'),
  showMain: () => call('show_main'),
  integrationStatus: () => call('integration_status'),
  integrationInstall: (target: IntegrationTarget) => call('integration_install', { target }),
  integrationUninstall: (target: IntegrationTarget) => call('integration_uninstall', { target }),
  hotFoldersGet: () => call('hot_folders_get'),
  hotFolderSave: (rule: HotFolderRule) => call('hot_folder_save', { rule }),
  hotFolderRemove: (id: string) => call('hot_folder_remove', { id }),
  mcpSetup: () => call('mcp_setup'),
  // Updates
  pendingUpdate: () => call('pending_update'),
  restartToUpdate: () => call('restart_to_update'),
  // Ponds
  pondsList: () => call('ponds_list'),
  pondCreate: (
    name: string,
    folders: string[],
    mode: PondMode,
    template: string,
    masking: Masking | null = null,
    passphrase: string | null = null
  ) => call('pond_create', { name, folders, mode, template, masking, passphrase }),
  pondUnlock: (id: string, passphrase: string) => call('pond_unlock', { id, passphrase }),
  pondClose: (id: string) => call('pond_close', { id }),
  pondSetPassphrase: (id: string, passphrase: string | null) => call('pond_set_passphrase', { id, passphrase }),
  pondExport: (id: string, format: string, folder: string) => call('pond_export', { id, format, folder }),
  pondsSearchAll: (query: string) => call('ponds_search_all', { query }),
  pondRename: (id: string, name: string) => call('pond_rename', { id, name }),
  pondSetFolders: (id: string, folders: string[]) => call('pond_set_folders', { id, folders }),
  pondDelete: (id: string) => call('pond_delete', { id }),
  pondSync: (id: string) => call('pond_sync', { id }),
  pondDocuments: (id: string) => call('pond_documents', { id }),
  pondSearch: (id: string, query: string) => call('pond_search', { id, query }),
  modelDownload: () => call('model_download'),
  pondImport: (file: string) => call('pond_import', { file }),
  pondRelocate: (id: string, from: string, to: string) => call('pond_relocate', { id, from, to }),
  pondGraph: (id: string, kind: string | null, documents: boolean) => call('pond_graph', { id, kind, documents }),
  pondEntities: (id: string, kind: string | null, query: string) => call('pond_entities', { id, kind, query }),
  pondEntity: (id: string, entity: number | string) => call('pond_entity', { id, entity }),
  pondTimeline: (id: string) => call('pond_timeline', { id }),
  pondProposals: (id: string) => call('pond_proposals', { id }),
  pondAccept: (id: string, proposal: number | string, keep: number | string) =>
    call('pond_accept', { id, proposal, keep }),
  pondReject: (id: string, proposal: number | string) => call('pond_reject', { id, proposal }),
  pondMerge: (id: string, gone: number | string, keep: number | string) => call('pond_merge', { id, gone, keep }),
  pondOntology: (id: string) => call('pond_ontology', { id }),
  pondSetOntology: (id: string, ontology: Ontology) => call('pond_set_ontology', { id, ontology }),
  pondSetCloudAnswers: (id: string, on: boolean) => call('pond_set_cloud_answers', { id, on }),
  pondAsk: (id: string, question: string, onEvent: (event: CommandStreams['pond_ask']) => void) =>
    call('pond_ask', { id, question, onEvent: new Channel(onEvent) }),
  pondChatReset: (id: string) => call('pond_chat_reset', { id })
};
