// Removing a long selection makes one call per entry. Sent all in one task, thousands of
// calls hold the page's thread for their posting, and the window's side then takes all of
// them in at once: the window draws nothing for hundreds of milliseconds. Sent paced, each
// task posts a bounded slice, and no more than a bounded number wait for their answer, so
// neither side ever has more than a few milliseconds of them at once. A short selection
// still goes out whole, in the task that asked for it.

export interface Pace {
  // Calls posted in one task of the page at most.
  perTask: number;
  // Calls sent and not yet answered at most.
  unanswered: number;
}

// The window's side answers a removal only once it is on disk, and writes together all
// removals that came in while it wrote: a few hundred waiting keeps every write well filled,
// so the whole takes no longer than when all went out at once.
export const REMOVAL_PACE: Pace = { perTask: 100, unanswered: 300 };

// Runs `fn` in a task of its own, so that the window may draw before it. Through a message
// port rather than a timer: the web view holds back chained timers of a page it does not
// show (a minimized window) to a few per second, message ports not.
function inNewTask(fn: () => void) {
  if (typeof MessageChannel === "undefined") {
    setTimeout(fn, 0);
    return;
  }
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    fn();
  };
  channel.port2.postMessage(null);
}

// Calls `call` once for every item, in the items' order, at the given pace. Settles as
// Promise.all over the calls would: with the first failure's error, or once every call
// succeeded. A failure does not hold back the calls still to go, so every item gets its
// call, as when they all went out at once.
export function callPaced<T>(items: readonly T[], call: (item: T) => Promise<unknown>, pace: Pace): Promise<void> {
  return new Promise((resolve, reject) => {
    let next = 0;
    let unanswered = 0;
    let answered = 0;
    let scheduled = false;

    const schedule = () => {
      if (scheduled || next >= items.length || unanswered >= pace.unanswered) return;
      scheduled = true;
      inNewTask(sendSlice);
    };
    const settled = () => {
      unanswered -= 1;
      answered += 1;
      if (answered === items.length) resolve();
      else schedule();
    };
    const sendSlice = () => {
      scheduled = false;
      for (let n = 0; n < pace.perTask && unanswered < pace.unanswered && next < items.length; n++) {
        const item = items[next++];
        unanswered += 1;
        let sent: Promise<unknown>;
        try {
          sent = call(item);
        } catch (error) {
          sent = Promise.reject(error);
        }
        sent.then(settled, (error) => {
          reject(error);
          settled();
        });
      }
      schedule();
    };

    if (items.length === 0) resolve();
    else sendSlice();
  });
}
