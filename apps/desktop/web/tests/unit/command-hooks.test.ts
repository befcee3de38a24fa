import { describe, expect, it } from "vitest";
import { createActionRunner } from "../../src/bridge/useCommandAction";
import { createQueryAsker } from "../../src/bridge/useCommandQuery";

// A promise the test settles by hand.
function deferred<T>() {
  let resolve: (value: T) => void = () => undefined;
  let reject: (reason: unknown) => void = () => undefined;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((done) => setTimeout(done, 0));

describe("a command action", () => {
  it("is pending until every run has settled, and a failure stays until the next run starts", async () => {
    const runner = createActionRunner();
    const first = deferred<string>();
    const second = deferred<string>();
    const one = runner.run(() => first.promise);
    const two = runner.run(() => second.promise);
    expect(runner.current().pending).toBe(true);

    first.reject(new Error("refused"));
    expect(await one).toEqual({ ok: false });
    expect(runner.current()).toEqual({ pending: true, busyKey: null, failure: { reason: new Error("refused") } });

    second.resolve("done");
    expect(await two).toEqual({ ok: true, value: "done" });
    expect(runner.current()).toEqual({ pending: false, busyKey: null, failure: { reason: new Error("refused") } });

    const three = runner.run(() => Promise.resolve(1));
    expect(runner.current().failure).toBeNull();
    expect(await three).toEqual({ ok: true, value: 1 });
  });

  it("counts a thrown null as a failure and shows a shared failure on the notice's owner", async () => {
    const owner = createActionRunner();
    const other = createActionRunner();
    expect(await other.run(() => Promise.reject(null), owner)).toEqual({ ok: false });
    expect(owner.current().failure).toEqual({ reason: null });
    expect(other.current()).toEqual({ pending: false, busyKey: null, failure: null });

    // The owner's next run clears what the other one showed, words too.
    owner.failWith("The download failed.");
    expect(owner.current().failure).toEqual({ text: "The download failed." });
    await owner.run(() => Promise.resolve());
    expect(owner.current().failure).toBeNull();
  });

  it("names the item the latest run acts on until every run has settled", async () => {
    const runner = createActionRunner();
    const first = deferred<void>();
    const second = deferred<void>();
    const one = runner.run(() => first.promise, undefined, "small");
    expect(runner.current().busyKey).toBe("small");
    const two = runner.run(() => second.promise, undefined, "large");
    expect(runner.current().busyKey).toBe("large");
    first.resolve();
    await one;
    expect(runner.current().busyKey).toBe("large");
    second.resolve();
    await two;
    expect(runner.current()).toMatchObject({ pending: false, busyKey: null });
  });

  it("tells its listeners of each change and stops once they leave", async () => {
    const runner = createActionRunner();
    const seen: boolean[] = [];
    const leave = runner.subscribe(() => seen.push(runner.current().pending));
    await runner.run(() => Promise.resolve());
    leave();
    await runner.run(() => Promise.resolve());
    expect(seen).toEqual([true, false]);
  });
});

describe("a command query", () => {
  it("shows the answer, keeps it over a later failure and clears the failure with the next answer", async () => {
    const answers = [() => Promise.resolve(1), () => Promise.reject(new Error("gone")), () => Promise.resolve(3)];
    let asked = 0;
    const asker = createQueryAsker(() => answers[asked++]?.() ?? Promise.resolve(0));
    asker.ask();
    await flush();
    expect(asker.current()).toEqual({ value: 1, failure: null });
    asker.reload();
    await flush();
    expect(asker.current()).toEqual({ value: 1, failure: { reason: new Error("gone") } });
    asker.reload();
    await flush();
    expect(asker.current()).toEqual({ value: 3, failure: null });
  });

  it("asks the same question once while its answer is on its way", async () => {
    const answer = deferred<number>();
    let asked = 0;
    const asker = createQueryAsker(() => {
      asked += 1;
      return answer.promise;
    });
    asker.ask();
    asker.reload();
    asker.reload();
    expect(asked).toBe(1);
    answer.resolve(7);
    await flush();
    asker.reload();
    expect(asked).toBe(2);
  });

  it("asks a changed question at once and drops the older answer, whichever arrives first", async () => {
    for (const olderFirst of [true, false]) {
      const pending: ReturnType<typeof deferred<string>>[] = [];
      let question = "first";
      const asker = createQueryAsker(() => {
        const answer = deferred<string>();
        pending.push(answer);
        const asked = question;
        return answer.promise.then((text) => `${asked}: ${text}`);
      });
      asker.ask();
      question = "second";
      asker.ask();
      expect(pending).toHaveLength(2);

      const [older, newer] = pending;
      if (olderFirst) {
        older?.resolve("old");
        await flush();
        expect(asker.current().value).toBeNull();
        newer?.resolve("new");
      } else {
        newer?.resolve("new");
        await flush();
        older?.resolve("old");
      }
      await flush();
      expect(asker.current().value).toBe("second: new");
    }
  });

  it("drops a failure of an older question too, and anything after it is closed", async () => {
    const pending: ReturnType<typeof deferred<number>>[] = [];
    const asker = createQueryAsker(() => {
      const answer = deferred<number>();
      pending.push(answer);
      return answer.promise;
    });
    asker.ask();
    asker.ask();
    pending[0]?.reject(new Error("old"));
    await flush();
    expect(asker.current().failure).toBeNull();

    asker.close();
    pending[1]?.resolve(2);
    await flush();
    asker.reload();
    expect(pending).toHaveLength(2);
    expect(asker.current()).toEqual({ value: null, failure: null });
  });

  it("turns a task that throws before it answers into a failure", async () => {
    const asker = createQueryAsker<number>(() => {
      throw new Error("no bridge");
    });
    asker.ask();
    await flush();
    expect(asker.current().failure).toEqual({ reason: new Error("no bridge") });
  });
});
