// The code highlighter with only the grammars answers are coloured in, so the
// chat chunk does not carry every language the highlighter knows.
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";

const GRAMMARS = { bash, css, diff, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml };
for (const [name, grammar] of Object.entries(GRAMMARS)) hljs.registerLanguage(name, grammar);

const ALIASES: Record<string, keyof typeof GRAMMARS> = {
  js: "javascript",
  jsx: "javascript",
  ts: "typescript",
  tsx: "typescript",
  sh: "bash",
  shell: "bash",
  zsh: "bash",
  console: "bash",
  rs: "rust",
  py: "python",
  html: "xml",
  svg: "xml",
  yml: "yaml",
  md: "markdown",
  patch: "diff",
};

// Longer code is shown uncoloured: colouring it would stall the page.
export const HIGHLIGHT_LIMIT = 100_000;

export function codeLanguage(word: string | null | undefined): string | null {
  if (!word) return null;
  const name = word.trim().toLowerCase();
  const known = ALIASES[name] ?? name;
  return known in GRAMMARS ? known : null;
}

// The highlighter's markup, its text escaped, or null to show the code plain.
export function highlightedMarkup(source: string, language: string | null): string | null {
  if (language === null || source.length > HIGHLIGHT_LIMIT) return null;
  try {
    return hljs.highlight(source, { language, ignoreIllegals: true }).value;
  } catch {
    return null;
  }
}
