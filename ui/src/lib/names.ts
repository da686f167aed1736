// Names that come from outside the program: file names, document titles, entity names, job and
// history names, pond names from another computer. A name may carry the characters that steer the
// direction of text (U+202E before "txt.exe" makes it read "exe.txt"), so each is shown with
// those characters as visible marks, as file managers show them, and inside an element that
// isolates it (<bdi>), so a right-to-left name cannot reorder the words that stand around it.
//
//   <span class="truncate"><bdi>{outsideName(row.filename)}</bdi></span>
//   aria-label={'Remove ' + outsideName(row.filename)}

// Every character of Unicode's Bidi_Control property.
const controls = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/gu;

const mark = (c: string) => `[U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}]`;

// The name with each direction control shown as "[U+202E]" in its place; anything else unchanged.
// Undefined and null show as nothing.
export function outsideName(name: string | null | undefined): string {
  if (name == null) return '';
  return name.replace(controls, mark);
}
