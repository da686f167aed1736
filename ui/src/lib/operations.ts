// Which operation takes which file, by the file name's extension.
export const extractableExtensions = [
  'pdf', 'docx', 'pptx', 'htm', 'html', 'md', 'csv', 'txt', 'png', 'jpg', 'jpeg', 'tif', 'tiff', 'bmp', 'webp'
];
export const pictureExtensions = ['png', 'jpg', 'jpeg', 'tif', 'tiff', 'bmp', 'webp'];
export const mediaExtensions = ['mp3', 'wav', 'm4a', 'aac', 'ogg', 'opus', 'flac', 'mp4', 'mov', 'mkv', 'webm'];

export const operations = [
  { id: 'extract', label: 'Extract', blurb: 'Chomp the text out as tidy markdown' },
  { id: 'chunk', label: 'Chunk', blurb: 'Bite it into AI-sized pieces' },
  { id: 'summarise', label: 'Summarise', blurb: 'Gulp it down to the gist' },
  { id: 'chat', label: 'Chat', blurb: 'Ask the narv questions about your documents' },
  { id: 'pii-detect', label: 'Sniff PII', blurb: 'Find names, emails, numbers and secrets' },
  { id: 'pii-redact', label: 'Redact', blurb: 'Black out the sensitive bits, or bleep audio and video' },
  { id: 'share', label: 'Share', blurb: 'A link that sinks after a while' }
] as const;

export function appliesTo(operation: string, filename: string): boolean {
  const dot = filename.lastIndexOf('.');
  const ext = dot < 0 ? '' : filename.slice(dot + 1).toLowerCase();
  if (operation === 'share') return true;
  if (operation === 'pii-redact')
    return ['pdf', 'docx', 'pptx'].includes(ext) || pictureExtensions.includes(ext) || mediaExtensions.includes(ext);
  return extractableExtensions.includes(ext) || mediaExtensions.includes(ext);
}
