// A long text drawn in pieces of a few thousand characters, each its own block that the page lays
// out only once it is in view: a megabyte on one line laid out whole held the window for seconds.
export const pieceSize = 2048;

// Where the piece that begins at `at` ends (no further than `to`): at the end of the first line
// that reaches `size` characters, else after the last space before twice that (where the text
// could wrap anyway), else at twice that, never between the two halves of a surrogate pair.
export function pieceEnd(text: string, at: number, to: number, size = pieceSize): number {
  if (at + size >= to) return to;
  const far = Math.min(to, at + 2 * size);
  const line = text.indexOf('\n', at + size);
  if (line >= 0 && line < far) return line + 1;
  if (far === to) return to;
  const space = text.lastIndexOf(' ', far - 1);
  if (space >= at + size) return space + 1;
  return /[\uD800-\uDBFF]/.test(text[far - 1]) ? far - 1 : far;
}

// The pieces of `text`, in order; joined, they are the text.
export function textPieces(text: string, size = pieceSize): string[] {
  const pieces: string[] = [];
  for (let at = 0; at < text.length; ) {
    const end = pieceEnd(text, at, text.length, size);
    pieces.push(text.slice(at, end));
    at = end;
  }
  return pieces;
}
