// One filled shape per icon on a 16 × 16 grid; holes use the even-odd rule.
const PATHS = {
  chat: "M2 2h12a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1H7l-4 3v-3H2a1 1 0 0 1-1-1V3a1 1 0 0 1 1-1Zm1 2v6h2v1.5L7 10h6V4H3Z",
  search: "M6.5 1a5.5 5.5 0 0 1 4.4 8.8l3.9 3.9-1.1 1.1-3.9-3.9A5.5 5.5 0 1 1 6.5 1Zm0 1.6a3.9 3.9 0 1 0 0 7.8 3.9 3.9 0 0 0 0-7.8Z",
  cube: "M8 1 14.5 4.5v7L8 15l-6.5-3.5v-7L8 1Zm0 1.7L3.6 5 8 7.4 12.4 5 8 2.7ZM3 6.3v4.3l4.3 2.3V8.6L3 6.3Zm10 0L8.7 8.6v4.3l4.3-2.3V6.3Z",
  close: "M3.4 2.3 8 6.9l4.6-4.6 1.1 1.1L9.1 8l4.6 4.6-1.1 1.1L8 9.1l-4.6 4.6-1.1-1.1L6.9 8 2.3 3.4l1.1-1.1Z",
  puzzle: "M6 1.5a2 2 0 0 1 2 2V4h3a1 1 0 0 1 1 1v3h.5a2 2 0 1 1 0 4H12v2a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1v-3h.5a2 2 0 1 0 0-4H2V5a1 1 0 0 1 1-1h1v-.5a2 2 0 0 1 2-2Z",
  upload: "M8 1.5 12.5 6l-1.1 1.1-2.6-2.6V11H7.2V4.5L4.6 7.1 3.5 6 8 1.5ZM2 13h12v1.5H2V13Z",
  document: "M3 1h6.5L13 4.5V14a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V2a1 1 0 0 1 1-1Zm.5 1.5v11h8V5.5H9V2.5H3.5ZM5 8h6v1.3H5V8Zm0 2.7h6V12H5v-1.3Z",
  download: "M7.2 1.5h1.6V8l2.6-2.6L12.5 6.5 8 11 3.5 6.5l1.1-1.1L7.2 8V1.5ZM2 13h12v1.5H2V13Z",
  settings:
    "M7 1h2l.4 1.9 1.3.6 1.7-1.1 1.4 1.4-1.1 1.7.6 1.3L15 7v2l-1.9.4-.6 1.3 1.1 1.7-1.4 1.4-1.7-1.1-1.3.6L9 15H7l-.4-1.9-1.3-.6-1.7 1.1-1.4-1.4 1.1-1.7-.6-1.3L1 9V7l1.9-.4.6-1.3-1.1-1.7 1.4-1.4 1.7 1.1 1.3-.6L7 1Zm1 4.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5Z",
  refresh: "M8 2a6 6 0 0 1 5.2 3H11v1.5h4.5V2H14v1.8A7.5 7.5 0 1 0 15.5 8H14a6 6 0 1 1-6-6Z",
  info: "M8 1a7 7 0 1 1 0 14A7 7 0 0 1 8 1Zm0 1.5a5.5 5.5 0 1 0 0 11 5.5 5.5 0 0 0 0-11ZM7.2 7h1.6v4.5H7.2V7Zm.8-2.8a.9.9 0 1 1 0 1.8.9.9 0 0 1 0-1.8Z",
  stop: "M4 4h8v8H4z",
  microphone: "M8 1a2.5 2.5 0 0 1 2.5 2.5v4a2.5 2.5 0 0 1-5 0v-4A2.5 2.5 0 0 1 8 1ZM3.5 7H5a3 3 0 0 0 6 0h1.5a4.5 4.5 0 0 1-3.7 4.4V13H11v1.5H5V13h2.2v-1.6A4.5 4.5 0 0 1 3.5 7Z",
  "chevron-down": "M3.1 5.5 8 10.4l4.9-4.9 1.1 1.1-6 6-6-6 1.1-1.1Z",
  square: "M4.5 4.5h7v7h-7z",
  "chevron-right": "M5.5 2 11.5 8l-6 6-1.1-1.1L9.3 8 4.4 3.1 5.5 2Z",
  plus: "M7.2 2h1.6v5.2H14v1.6H8.8V14H7.2V8.8H2V7.2h5.2V2Z",
  folder: "M1.5 3a1 1 0 0 1 1-1h4l1.5 1.5h5.5a1 1 0 0 1 1 1V13a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1V3Z",
  trash: "M6 1h4l.5 1.5H14V4H2V2.5h3.5L6 1ZM3 5h10l-.8 9.1a1 1 0 0 1-1 .9H4.8a1 1 0 0 1-1-.9L3 5Zm3 2v6h1.2V7H6Zm2.8 0v6H10V7H8.8Z",
  sparkle: "M6 1l1.3 3.7L11 6 7.3 7.3 6 11 4.7 7.3 1 6l3.7-1.3L6 1Zm6 8 .7 1.8 1.8.7-1.8.7L12 14l-.7-1.8-1.8-.7 1.8-.7L12 9Z",
  pencil: "M11 1.5 14.5 5 5.5 14H2v-3.5l9-9Zm0 2.1L3.5 11.1v1.4h1.4L12.4 5 11 3.6Z",
  check: "M13.4 3.6 14.6 4.7 6.3 13 1.6 8.3l1.1-1.1 3.6 3.6 7.1-7.2Z",
  copy: "M5 1h8a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1h-2v3a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1h1V2a1 1 0 0 1 1-1Zm.5 1.5V5H10a1 1 0 0 1 1 1v3.5h1.5v-7h-7Zm-2 4v7h6v-7h-6Z",
  alert: "M8 1.5 15.2 14H.8L8 1.5Zm-.8 4.5v4h1.6V6H7.2Zm.8 5.2a.9.9 0 1 0 0 1.8.9.9 0 0 0 0-1.8Z",
  send: "M1 1.8 15 8 1 14.2l1.6-5.4L9 8 2.6 7.2 1 1.8Z",
  shield: "M8 1 14 3v4.5c0 3.5-2.5 6.4-6 7.5-3.5-1.1-6-4-6-7.5V3l6-2Zm-.8 3v7.5h1.6V4H7.2Z",
} as const;

export type IconName = keyof typeof PATHS;

export function Icon({ name, size = 16 }: { name: IconName | string; size?: number }) {
  const path = (PATHS as Record<string, string>)[name];
  return (
    <svg
      className="icon"
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="currentColor"
      aria-hidden="true"
      focusable="false"
    >
      {path ? <path d={path} fillRule="evenodd" /> : null}
    </svg>
  );
}
