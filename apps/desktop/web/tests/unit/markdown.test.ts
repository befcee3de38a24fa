import { describe, expect, it } from "vitest";
import { codeLanguage, highlightedMarkup, HIGHLIGHT_LIMIT } from "../../src/markdown/highlight";
import { markdownBlocks } from "../../src/markdown/MarkdownMessage";

describe("markdown blocks", () => {
  it("splits at blank lines but never inside a code fence", () => {
    expect(markdownBlocks("one\n\ntwo\nthree\n\n\nfour")).toEqual(["one", "two\nthree", "four"]);
    expect(markdownBlocks("```py\na = 1\n\nb = 2\n```\n\nafter")).toEqual(["```py\na = 1\n\nb = 2\n```", "after"]);
    // An unclosed fence (an answer still streaming) keeps its blank lines.
    expect(markdownBlocks("~~~\nx\n\ny")).toEqual(["~~~\nx\n\ny"]);
  });
});

describe("code languages", () => {
  it.each([
    [" JS ", "javascript"],
    ["tsx", "typescript"],
    ["console", "bash"],
    ["svg", "xml"],
    ["patch", "diff"],
    ["yaml", "yaml"],
    ["cpp", null],
    ["", null],
    [null, null],
  ])("%j gives %j", (word, language) => {
    expect(codeLanguage(word)).toBe(language);
  });

  it("escapes the code's text and leaves code over the limit uncoloured", () => {
    expect(highlightedMarkup("const a = '<b>';", "javascript")).toContain("&lt;b&gt;");
    expect(highlightedMarkup("x".repeat(HIGHLIGHT_LIMIT + 1), "javascript")).toBeNull();
    expect(highlightedMarkup("x", null)).toBeNull();
  });
});
