// Records read from, or sent to, the web application.

export interface MirvoSummary {
  publicId: string;
  status: string;
  audio: { status: string; uploaded: boolean; localRef: string | null };
}

/** A recordings list entry: the web application's object, with its status defaulted. */
export type MirvoListEntry = Record<string, unknown> & { status: string };

export interface ProjectNode {
  id: number;
  name: string;
}

export interface SubClientNode {
  id: number;
  name: string;
  projects: ProjectNode[];
}

export interface ClientTree {
  id: number;
  name: string;
  subClients: SubClientNode[];
  projects: ProjectNode[];
}

export interface RunningTimerContext {
  clientId: number | null;
  subClientId: number | null;
  projectId: number | null;
  subClientUnsure?: boolean;
}

export interface ListenContext {
  clients: ClientTree[];
  timer: RunningTimerContext | null;
}

export interface ChunkTarget {
  url: string;
  contentType: string | undefined;
}

export interface TimerRecord {
  id: number;
  startedAt: string;
  accumulatedSeconds: number;
  /** null while paused. */
  runningSince: string | null;
  description: string | null;
  clientId: number | null;
  subClientId: number | null;
  projectId: number | null;
  billable: boolean;
  clientName: string | null;
  subClientName: string | null;
  projectName: string | null;
}

export interface MirvoContext {
  clientId: number | null;
  subClientId: number | null;
  subClientUnsure: boolean;
  wantsTimeEntry: boolean;
}

export interface RecordingInfo {
  localRef?: string | null;
  durationSeconds: number;
  filename: string;
  contentType: string;
  byteSize: number;
}

export interface ChunkCompletion {
  byteSize: number;
  durationSeconds: number;
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The entries of a list from an answer that are objects; a value that is no list gives none. */
export function listEntries<T extends object = Record<string, unknown>>(value: unknown): T[] {
  return Array.isArray(value) ? (value.filter(isObject) as unknown as T[]) : [];
}

const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const numberOrNull = (value: unknown): number | null => (typeof value === "number" ? value : null);

/** A timer record from any JSON value; none unless it is an object with a numeric id. */
export function parseTimer(value: unknown): TimerRecord | null {
  if (!isObject(value) || typeof value.id !== "number") return null;
  return {
    id: value.id,
    startedAt: typeof value.startedAt === "string" ? value.startedAt : "",
    accumulatedSeconds: typeof value.accumulatedSeconds === "number" ? value.accumulatedSeconds : 0,
    runningSince: textOrNull(value.runningSince),
    description: textOrNull(value.description),
    clientId: numberOrNull(value.clientId),
    subClientId: numberOrNull(value.subClientId),
    projectId: numberOrNull(value.projectId),
    billable: value.billable !== false,
    clientName: textOrNull(value.clientName),
    subClientName: textOrNull(value.subClientName),
    projectName: textOrNull(value.projectName),
  };
}

/** The summary inside an answer, or null when it lacks a non-empty publicId. */
export function readMirvoSummary(answer: unknown): MirvoSummary | null {
  const mirvo = isObject(answer) ? answer.mirvo : undefined;
  if (!isObject(mirvo) || typeof mirvo.publicId !== "string" || mirvo.publicId === "") return null;
  const audio = isObject(mirvo.audio) ? mirvo.audio : {};
  return {
    publicId: mirvo.publicId,
    status: mirvo.status == null ? "stopped" : String(mirvo.status),
    audio: {
      status: audio.status == null ? "none" : String(audio.status),
      uploaded: Boolean(audio.uploaded),
      localRef: textOrNull(audio.localRef),
    },
  };
}

/** The context body, keys in the order the web application expects. */
export function contextBody(context: MirvoContext): MirvoContext {
  return {
    clientId: context.clientId,
    subClientId: context.subClientId,
    subClientUnsure: context.subClientUnsure,
    wantsTimeEntry: context.wantsTimeEntry,
  };
}
