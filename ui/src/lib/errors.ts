// The sentence a screen shows for a failed call.
export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return 'Something went wrong';
}
