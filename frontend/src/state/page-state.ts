// The page's one in-memory state record; only the stored keys outlive a reload.
import type { ClientTree, ListenContext, TimerRecord } from "../webapp/records";
import { chooseLocale, type Locale } from "./texts";

export interface StoredSession {
  token: string;
  name: string;
  org: string;
  locale: string;
}

export interface TimerContext {
  clientId: number | null;
  subClientId: number | null;
  projectId: number | null;
}

export interface StopSheetForm {
  clientId: number | null;
  subClientId: number | null;
  projectId: number | null;
  description: string;
}

export type Pane = "listen" | "timers" | "recents";
export type UpdatePhase = "idle" | "checking" | "downloading" | "installing";
type TimerHandle = ReturnType<typeof setTimeout>;

export interface PageState {
  currentSession: StoredSession | null;
  pageLocale: Locale;
  signInAttempt: number;
  recentEntries: RecentEntry[];
  isListening: boolean;
  isStopping: boolean;
  /** The start flow runs: the recording is being created; Start is not offered meanwhile. */
  isStarting: boolean;
  activePane: Pane;
  availableVersion: string | null;
  updatePhase: UpdatePhase;
  updatePercent: number;
  updateCheckRunning: boolean;
  /** A kept version is being installed without a question; the manual check waits it out. */
  deferredInstallRunning: boolean;
  /** An install has begun and ends in a quit: no recording may start now. */
  installing: boolean;
  listenElapsedSeconds: number;
  runningTimerCount: number;
  listenError: string | null;
  failedPublicIds: Set<string>;
  processingPublicIds: Set<string>;
  statusMisses: number;
  statusPoll: TimerHandle | null;
  rotationInterval: TimerHandle | null;
  uploadInterval: TimerHandle | null;
  timerRefresher: TimerHandle | null;
  /** Steps the recording dot's and the spinner's drawings while one is shown. */
  indicatorStepper: TimerHandle | null;
  toastTimeout: TimerHandle | null;
  currentPublicId: string | null;
  currentLocalRef: string | null;
  listenContext: ListenContext | null;
  contextClientId: number | null;
  contextSubClientId: number | null;
  contextSubClientUnsure: boolean;
  contextWantsTimeEntry: boolean;
  timerList: TimerRecord[];
  timerClients: ClientTree[];
  timerSelection: TimerContext;
  busyTimerIds: Set<number>;
  timerStarting: boolean;
  timerActionBusy: boolean;
  stopSheetOpen: boolean;
  stopSheetTimer: TimerRecord | null;
  stopSheetForm: StopSheetForm;
  rotationInFlight: Promise<void> | null;
  uploadInFlight: Promise<void> | null;
  uploadedChunks: Map<string, Set<number>>;
  watchLoops: Map<string, () => void>;
  /** Per recording, whether the web application answered it as `ownedFor`'s account's. */
  ownedPublicIds: Map<string, boolean>;
  ownedFor: StoredSession | null;
  /** The last sign-out came from the web application (an unauthorized answer), not from the button. */
  signedOutByServer: boolean;
}

/** The account a recording belongs to: the user and organisation of the session that started it. */
export interface TapeOwner {
  name: string;
  org: string;
}

/** A recording whose local audio is still on disk. Tapes stored by older versions have no owner. */
export interface PendingTape {
  publicId: string;
  localRef: string;
  filename: string;
  contentType: string;
  durationSeconds?: number;
  owner?: TapeOwner;
}

/** One row of the Recents pane; entries from the web application keep their other fields. */
export interface RecentEntry {
  publicId: string;
  title: string | null;
  durationSeconds: number;
  createdAt: string;
  status: string;
  client: { name?: unknown; [key: string]: unknown } | null;
  audioLocalRef?: string | null;
  [key: string]: unknown;
}

export function createPageState(): PageState {
  return {
    currentSession: null,
    pageLocale: chooseLocale(),
    signInAttempt: 0,
    recentEntries: [],
    isListening: false,
    isStopping: false,
    isStarting: false,
    activePane: "listen",
    availableVersion: null,
    updatePhase: "idle",
    updatePercent: 0,
    updateCheckRunning: false,
    deferredInstallRunning: false,
    installing: false,
    listenElapsedSeconds: 0,
    runningTimerCount: 0,
    listenError: null,
    failedPublicIds: new Set(),
    processingPublicIds: new Set(),
    statusMisses: 0,
    statusPoll: null,
    rotationInterval: null,
    uploadInterval: null,
    timerRefresher: null,
    indicatorStepper: null,
    toastTimeout: null,
    currentPublicId: null,
    currentLocalRef: null,
    listenContext: null,
    contextClientId: null,
    contextSubClientId: null,
    contextSubClientUnsure: true,
    contextWantsTimeEntry: false,
    timerList: [],
    timerClients: [],
    timerSelection: { clientId: null, subClientId: null, projectId: null },
    busyTimerIds: new Set(),
    timerStarting: false,
    timerActionBusy: false,
    stopSheetOpen: false,
    stopSheetTimer: null,
    stopSheetForm: { clientId: null, subClientId: null, projectId: null, description: "" },
    rotationInFlight: null,
    uploadInFlight: null,
    uploadedChunks: new Map(),
    watchLoops: new Map(),
    ownedPublicIds: new Map(),
    ownedFor: null,
    signedOutByServer: false,
  };
}
