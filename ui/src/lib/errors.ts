import { outsideName } from './names';

// The sentence a screen shows for a failed call. The core's sentences quote what the service
// said and the names of files, so their direction controls show as marks.
export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return outsideName(failure);
  if (failure instanceof Error) return outsideName(failure.message);
  return 'Something went wrong';
}
