// A sentence shown over the screen for a few seconds, for a failure that has no place of its own on
// the screen (an "Open" the desktop refused, a run that could not start). It is drawn above the
// page, never inserted into it: nothing moves under the pointer when it comes or goes.
import { errorText } from './errors';

// Long enough to read two lines; a new sentence replaces the one shown and starts again.
export const toastShownFor = 8000;

class Toast {
  text: string | null = $state(null);
  // Counts the sentences, so that the same sentence twice still shows anew.
  shown = $state(0);
  private timer: ReturnType<typeof setTimeout> | undefined;

  say(text: string) {
    clearTimeout(this.timer);
    this.text = text;
    this.shown++;
    this.timer = setTimeout(() => this.dismiss(), toastShownFor);
  }

  dismiss() {
    clearTimeout(this.timer);
    this.text = null;
  }
}

export const toast = new Toast();

// Shows the core's sentence when `sent` fails; nothing when it succeeds.
export function tellFailure(sent: Promise<unknown>): void {
  sent.catch((failure) => toast.say(errorText(failure)));
}
