// Exercises the transport from inside the page and reports what happened
// through one last command, "test_report", so the host side can check it.
const bridge = window.__SORVANEL__;

const settle = (promise) =>
  promise.then((value) => ({ resolved: value }), (reason) => ({ rejected: reason }));

async function main() {
  const report = {
    inlineRan: window.__inlineRan === true,
    hasBridge: !!bridge,
    styled: getComputedStyle(document.getElementById('root')).color,
  };
  if (!bridge) return;
  const received = [];
  let expected = 0;
  let calls = 0;
  let inCall = false;
  const allEvents = new Promise((resolve) => {
    bridge.listen('ai://chat', (payload) => {
      // Events of one call into the page arrive within one task.
      if (!inCall) {
        inCall = true;
        calls += 1;
        queueMicrotask(() => { inCall = false; });
      }
      received.push(payload.n);
      if (received.length === expected) resolve();
    });
  });
  report.echo = await settle(bridge.invoke('echo', { text: 'hällo' }));
  report.failing = await settle(bridge.invoke('failing', {}));
  report.refused = await settle(bridge.invoke('refused', {}));
  report.bytes = await settle(bridge.invoke('echo', new Uint8Array([1, 2, 255])));
  report.unknownOp = await settle(bridge.request('clipboard.writeText', { text: 'x' }));
  report.windowOp = await settle(bridge.request('window.setTitle', { title: 'x' }));
  report.openHttp = await settle(bridge.opener.openUrl('https://example.org/page'));
  report.openFile = await settle(bridge.opener.openUrl('file:///etc/passwd'));
  report.openMail = await settle(bridge.opener.openUrl('mailto:someone@example.org'));
  report.badAsk = await settle(bridge.dialog.ask('x'));
  report.badCommand = await window.webkit.messageHandlers.sorvanel.postMessage(
    JSON.stringify({ op: 'invoke', command: 5 }));
  report.ask = await settle(bridge.dialog.ask({ title: 'T', message: 'M', kind: 'warning' }));
  report.open = await settle(bridge.dialog.open({ title: 'Pick', filters: [{ name: 'GGUF model', extensions: ['gguf'] }] }));
  const start = await bridge.invoke('start_events', {});
  expected = start.count;
  await allEvents;
  report.eventsInOrder = received.every((n, i) => n === i);
  report.eventCount = received.length;
  report.eventCalls = calls;
  await bridge.invoke('test_report', report);
  // Last: try to leave the interface; the shell must refuse.
  window.location.href = 'https://example.org/';
}

main().catch((e) => bridge && bridge.invoke('test_report', { crashed: String(e) }));
