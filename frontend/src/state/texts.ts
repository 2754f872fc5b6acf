// The page's two-language text table and its locale rule.

const consentBodyEn =
  "Mirvo listens to your microphone and to your computer's system audio, so the other side of the call is on the recording. " +
  "While you listen, the audio is uploaded in private chunks so that long calls can be processed. " +
  "Discarding a mirvo deletes those chunks and the local files.";

const consentBodyFr =
  "Mirvo écoute votre micro et l'audio système de votre ordinateur, pour que l'autre côté de l'appel soit sur l'enregistrement. " +
  "Pendant l'écoute, l'audio est envoyé en morceaux privés afin que les longs appels puissent être traités. " +
  "Abandonner un mirvo supprime ces morceaux et les fichiers locaux.";

const en = {
  appName: "Velomar",
  signIn: "Sign in with Velomar",
  signInHint: "Opens the Velomar login in your system browser. No second account.",
  signOut: "Sign out",
  consentTitle: "Before Mirvo can listen",
  consentBodyEn,
  consentBodyFr,
  consentAccept: "Continue",
  listening: "Listening",
  listeningFr: "En écoute",
  start: "Start Mirvo",
  startTimer: "Start timer",
  pauseTimer: "Pause",
  resumeTimer: "Resume",
  timerPaused: "Paused",
  timersEmpty: "No timers yet.",
  timerUntitled: "Untitled timer",
  timerFailed: "Could not update this timer.",
  chooseClient: "Choose a client",
  chooseProject: "Choose a project",
  noSubClient: "No sub-client",
  project: "Project",
  timerStartFailed: "Could not start the timer.",
  timerPauseFailed: "Could not pause the timer.",
  timerStopFailed: "Could not save the time entry.",
  timerSaved: "Time entry saved.",
  stopSheetTitle: "Save time entry",
  sansClient: "No client",
  toClassifyHint: "Without a client, this entry goes to To classify.",
  description: "Description",
  descriptionPlaceholder: "Optional description",
  saveEntry: "Save",
  cancel: "Cancel",
  stop: "Stop listening",
  stopTimer: "Stop timer",
  stopping: "Stopping",
  navListen: "Listen",
  navTimers: "Timers",
  listenHint: "Mic and system audio",
  client: "Client",
  subClient: "Sub-client",
  decideLater: "Decide later",
  allSubClients: "All sub-clients",
  contextHint: "This context helps Mirvo find the right tasks and people.",
  wantsTimeEntry: "Also create a time entry from this listen",
  timeEntryTimerHint: "A running timer already covers this listen.",
  contextUpdateFailed: "Could not update the mirvo context.",
  recents: "Recents",
  recentsEmpty: "Finished listens stay here.",
  uploading: "Uploading",
  uploadSuccess: "Uploaded",
  delete: "Delete",
  confirmDelete: "Delete this mirvo? The private recording and the mirvo will be permanently removed.",
  untitled: "Mirvo",
  loginFailed: "Sign-in did not finish.",
  deleteFailed: "Could not delete this mirvo.",
  permissionDenied: "Microphone or system audio was not allowed.",
  // The capture engine's own reasons for refusing a start.
  microphoneUnavailable: "Microphone is not available.",
  microphoneDidNotStart: "Microphone did not start.",
  alreadyListening: "Already listening.",
  listenTimedOut: "Listen timed out.",
  startUnreachable: "Could not reach Velomar, so nothing was recorded. Check the connection, then start again.",
  startServerError: "Velomar answered with an error, so nothing was recorded. Try again in a moment.",
  startRefused: "Velomar refused this session, so nothing was recorded. Sign out, sign in again, then start again.",
  signedOutByServer: "Velomar ended your session. Sign in again to go on; recordings not sent yet stay on this computer.",
  dialogYes: "Yes",
  dialogNo: "No",
  dialogOk: "OK",
  createFailed:
    "Could not save this mirvo. Its audio stays on this computer and is sent again when Velomar next starts with you signed in.",
  processFailed: "Could not send the recording for this mirvo.",
  retry: "Retry",
  update: "Update",
  updateChecking: "Checking…",
  updateDownloading: "Downloading… {percent}%",
  updateInstalling: "Installing…",
  updateUpToDate: "You're up to date.",
  updateAvailable: "Version {version} is available. Install and restart?",
  updateDeferred: "The update will install after you stop listening.",
  updateFailed: "Could not install the update.",
  // Installed by the system's package manager, which brings its updates.
  updatePackageManaged: "Updates of Velomar come from your system's package manager.",
  sessionNotKept: "Signed in, but this computer could not keep the sign-in: you will need to sign in again at the next start.",
} as const;

export type TextKey = keyof typeof en;
export type Locale = "en" | "fr";

const fr: Record<TextKey, string> = {
  appName: "Velomar",
  signIn: "Se connecter avec Velomar",
  signInHint: "Ouvre la connexion Velomar dans le navigateur système. Pas de second compte.",
  signOut: "Se déconnecter",
  consentTitle: "Avant que Mirvo n'écoute",
  consentBodyEn,
  consentBodyFr,
  consentAccept: "Continuer",
  listening: "Listening",
  listeningFr: "En écoute",
  start: "Démarrer Mirvo",
  startTimer: "Démarrer le timer",
  pauseTimer: "Pause",
  resumeTimer: "Reprendre",
  timerPaused: "En pause",
  timersEmpty: "Aucun minuteur pour le moment.",
  timerUntitled: "Minuteur sans titre",
  timerFailed: "Impossible de mettre à jour ce minuteur.",
  chooseClient: "Choisir un client",
  chooseProject: "Choisir un projet",
  noSubClient: "Aucun sous-client",
  project: "Projet",
  timerStartFailed: "Impossible de démarrer le timer.",
  timerPauseFailed: "Impossible de mettre le timer en pause.",
  timerStopFailed: "Impossible d'enregistrer l'entrée de temps.",
  timerSaved: "Entrée de temps enregistrée.",
  stopSheetTitle: "Enregistrer l'entrée",
  sansClient: "Sans client",
  toClassifyHint: "Sans client, cette entrée ira dans À classer.",
  description: "Description",
  descriptionPlaceholder: "Description facultative",
  saveEntry: "Enregistrer",
  cancel: "Annuler",
  stop: "Arrêter l'écoute",
  stopTimer: "Arrêter le timer",
  stopping: "Arrêt",
  navListen: "Écoute",
  navTimers: "Minuteurs",
  listenHint: "Micro et audio système",
  client: "Client",
  subClient: "Sous-client",
  decideLater: "Décider plus tard",
  allSubClients: "Tous les sous-clients",
  contextHint: "Ce contexte aide Mirvo à retrouver les bonnes tâches et personnes.",
  wantsTimeEntry: "Créer aussi une entrée de temps à partir de cette écoute",
  timeEntryTimerHint: "Un minuteur en cours couvre déjà cette écoute.",
  contextUpdateFailed: "Impossible de mettre à jour le contexte du mirvo.",
  recents: "Récents",
  recentsEmpty: "Les écoutes terminées restent ici.",
  uploading: "Envoi…",
  uploadSuccess: "Envoyé",
  delete: "Supprimer",
  confirmDelete: "Supprimer ce mirvo ? L'enregistrement privé et le mirvo seront définitivement supprimés.",
  untitled: "Mirvo",
  loginFailed: "La connexion n'a pas abouti.",
  deleteFailed: "Impossible de supprimer ce mirvo.",
  permissionDenied: "Le micro ou l'audio système n'a pas été autorisé.",
  microphoneUnavailable: "Le micro n'est pas disponible.",
  microphoneDidNotStart: "Le micro n'a pas démarré.",
  alreadyListening: "Une écoute est déjà en cours.",
  listenTimedOut: "L'écoute n'a pas répondu à temps.",
  startUnreachable: "Impossible de joindre Velomar : rien n'a été enregistré. Vérifiez la connexion, puis relancez l'écoute.",
  startServerError: "Velomar a répondu par une erreur : rien n'a été enregistré. Réessayez dans un instant.",
  startRefused:
    "Velomar a refusé cette session : rien n'a été enregistré. Déconnectez-vous, reconnectez-vous, puis relancez l'écoute.",
  signedOutByServer:
    "Velomar a mis fin à votre session. Reconnectez-vous pour continuer ; les enregistrements pas encore envoyés restent sur cet ordinateur.",
  dialogYes: "Oui",
  dialogNo: "Non",
  dialogOk: "OK",
  createFailed:
    "Impossible d'enregistrer ce mirvo. Son audio reste sur cet ordinateur et sera renvoyé au prochain démarrage de Velomar, session ouverte.",
  processFailed: "Impossible d'envoyer l'enregistrement de ce mirvo.",
  retry: "Réessayer",
  update: "Mise à jour",
  updateChecking: "Vérification…",
  updateDownloading: "Téléchargement… {percent} %",
  updateInstalling: "Installation…",
  updateUpToDate: "Vous êtes à jour.",
  updateAvailable: "La version {version} est disponible. Installer et redémarrer ?",
  updateDeferred: "La mise à jour s'installera après l'arrêt de l'écoute.",
  updateFailed: "Impossible d'installer la mise à jour.",
  // Installed by the system's package manager, which brings its updates.
  updatePackageManaged: "Les mises à jour de Velomar viennent du gestionnaire de paquets de votre système.",
  sessionNotKept:
    "Connecté, mais cet ordinateur n'a pas pu garder la connexion : il faudra vous reconnecter au prochain démarrage.",
};

export const textTables: Record<Locale, Record<TextKey, string>> = { en, fr };

/** A given "fr" or "en" wins; otherwise the web view's language decides. */
export function chooseLocale(requested?: string | null): Locale {
  if (requested === "fr" || requested === "en") return requested;
  return (navigator.language ?? "").toLowerCase().startsWith("fr") ? "fr" : "en";
}

export function textFor(locale: Locale, key: TextKey): string {
  return textTables[locale][key];
}

/** Replaces every "{name}" placeholder with its value, as text. */
export function fillPlaceholders(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (match, name: string) => (name in values ? String(values[name]) : match));
}
