// The native commands the page calls: the recording plugin's and the four application commands.
import type { StoredSession } from "../state/page-state";
import { invoke } from "./bridge";

const capture = (command: string) => `plugin:mirvo-capture|${command}`;

export interface StopResult {
  localRef: string;
  durationSeconds: number;
  byteSize: number;
}

export interface ListenStatus {
  listening: boolean;
  elapsedSeconds: number;
  localRef: string;
}

export interface LocalChunk {
  index: number;
  byteSize: number;
  durationSeconds: number;
}

export interface TrayState {
  listening: boolean;
  timerCount: number;
  locale: string;
  timerRunning?: boolean;
  /** A current timer exists, running or paused: the tray's Resume and Stop timer act on it. */
  hasTimer?: boolean;
}

export async function startListen(localRef?: string): Promise<void> {
  await invoke(capture("start_listen"), { localRef: localRef ?? "" });
}

export function stopListen(): Promise<StopResult> {
  return invoke<StopResult>(capture("stop_listen"), {});
}

export function listenStatus(): Promise<ListenStatus> {
  return invoke<ListenStatus>(capture("listen_status"), {});
}

export async function rotateListenChunk(): Promise<void> {
  await invoke(capture("rotate_listen_chunk"), {});
}

export function listLocalChunks(localRef: string): Promise<LocalChunk[]> {
  return invoke<LocalChunk[]>(capture("list_local_chunks"), { localRef });
}

export async function prepareChunks(localRef: string): Promise<void> {
  await invoke(capture("prepare_chunks"), { localRef });
}

export async function uploadLocalChunk(
  localRef: string,
  index: number,
  url: string,
  contentType: string | undefined,
): Promise<void> {
  await invoke(capture("upload_local_chunk"), { localRef, index, url, contentType });
}

export async function discardLocal(localRef: string): Promise<void> {
  await invoke(capture("discard_local"), { localRef });
}

export async function requestSystemPermissions(): Promise<void> {
  await invoke(capture("request_system_permissions"), {});
}

/** Opens the sign-in page and waits for the callback URL. */
export function login(authorizeUrl: string): Promise<string> {
  return invoke<string>(capture("login"), { authorizeUrl, callbackScheme: "velomar-mirvo" });
}

export async function storeSession(session: StoredSession): Promise<void> {
  await invoke(capture("store_session"), { session });
}

export function loadSession(): Promise<StoredSession | null> {
  return invoke<StoredSession | null>(capture("load_session"), {});
}

export async function clearSession(): Promise<void> {
  await invoke(capture("clear_session"), {});
}

export async function setTrayListening(state: TrayState): Promise<void> {
  await invoke("set_tray_listening", {
    listening: state.listening,
    timerCount: state.timerCount,
    locale: state.locale,
    timerRunning: state.timerRunning ?? false,
    hasTimer: state.hasTimer ?? false,
  });
}

export async function showWindow(): Promise<void> {
  await invoke("show_window", {});
}

export async function scheduleAppRelaunch(): Promise<void> {
  await invoke("schedule_app_relaunch", {});
}

export async function quitForUpdate(): Promise<void> {
  await invoke("quit_for_update", {});
}
