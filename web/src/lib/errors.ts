// The text shown for a failure: the back end's own message where there is one.
export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
