import { describe, expect, it } from "vitest";
import { codeLanguage, highlightedMarkup, HIGHLIGHT_LIMIT } from "../../src/markdown/highlight";
import { grownBlocks, markdownBlocks } from "../../src/markdown/MarkdownMessage";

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

describe("blocks of a growing answer", () => {
  // Every way the text can grow piece by piece must split as the whole text
  // does: a fence opened or closed, blank lines arriving one at a time, a
  // block that ends only when later text shows it.
  const answer = "Intro line\nstill intro\n\n- a\n- b\n\n\n```js\nx = 1\n\ny = 2\n```\n\n   ~~~\nz\n~~~\n\nend\n";
  it.each([1, 2, 3, 5, 7])("matches a fresh split at every step, %i characters at a time", (step) => {
    let seen = null as ReturnType<typeof grownBlocks> | null;
    for (let length = 0; length <= answer.length; length += step) {
      const text = answer.slice(0, length);
      seen = grownBlocks(seen, text);
      expect(seen.blocks).toEqual(markdownBlocks(text));
    }
  });

  it("splits afresh when the earlier text changed", () => {
    const first = grownBlocks(null, "one\n\ntwo\n\nthr");
    expect(grownBlocks(first, "uno\n\ntwo\n\nthree").blocks).toEqual(["uno", "two", "three"]);
    expect(grownBlocks(first, "one").blocks).toEqual(["one"]);
  });
});
