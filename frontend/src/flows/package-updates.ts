// A bundle installed by the system's package manager is updated by it: the host's updater then
// answers a check with { packageManaged: true } in place of an offer, and nothing is downloaded.

/** Raised by the update check of a package's bundle; the manual check shows it as a message. */
export class PackageManagedError extends Error {
  constructor() {
    super("Updates come from the package manager.");
    this.name = "PackageManagedError";
  }
}

/** Throws PackageManagedError for a package's answer; hands any other answer back. */
export function refusePackageManaged<T>(answer: T): T {
  if (typeof answer === "object" && answer !== null && (answer as { packageManaged?: unknown }).packageManaged === true) {
    throw new PackageManagedError();
  }
  return answer;
}
