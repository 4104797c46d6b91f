// A value a screen reads from the back end: the last answer, or the
// command's own failure text, and whether an answer has come at all.
import { errorMessage } from './errors';
export { errorMessage };

export class Remote<T> {
  value = $state.raw<T>() as T;
  error = $state<string | null>(null);
  loaded = $state(false);

  constructor(
    initial: T,
    private readonly read: () => Promise<T | null | undefined>,
  ) {
    this.value = initial;
  }

  // Reads again; a failure keeps the last value and shows its text.
  async refresh(): Promise<void> {
    try {
      const value = await this.read();
      if (value !== null && value !== undefined) this.value = value;
      this.error = null;
    } catch (error) {
      this.error = errorMessage(error);
    } finally {
      this.loaded = true;
    }
  }

  // Nothing to show: answered, no failure, and the list is empty.
  get empty(): boolean {
    return this.loaded && this.error === null && Array.isArray(this.value) && this.value.length === 0;
  }
}
