// What the events know of a message, or of what could still arrive on a connection, in words:
// the explanations NotReceived gives. Pure functions over the events; what only the running
// network knows (a delivery held or due) comes from onItsWay.

export const ENDINGS = ["delivered", "lost", "dropped", "error", "pending"];

const isEnding = (event, message) => event.message === message && ENDINGS.includes(event.event);

/**
 * What the events know of one message, in a few words ("1.1.3 was lost"). For a message still
 * on its way, onItsWay(message) says more (the running network asks its control API); without
 * it, "is still on its way".
 */
export async function describeMessage(events, message, onItsWay = null) {
  const ends = events.filter((e) => isEnding(e, message));
  const sent = events.some((e) => e.message === message && (e.event === "send" || e.event === "reply"));
  if (!sent && ends.length === 0) return `${message} was never sent`;
  const delivered = ends.filter((e) => e.event === "delivered");
  if (delivered.length) return `${message} was delivered to ${delivered.map((e) => `conn ${e.conn}`).join(", ")}`;
  if (ends.length) {
    const end = ends[0];
    switch (end.event) {
      case "lost":
        return `${message} was lost` + (end.reason && end.reason !== "drawn" ? ` (${end.reason})` : "");
      case "dropped":
        return `${message} was dropped: ${end.reason}`;
      case "error":
        return `${message} was refused: ${end.text}`;
      default:
        return `${message} was still on its way at stop, due in ${end.due_in_ms} ms`;
    }
  }
  const more = onItsWay === null ? null : await onItsWay(message);
  return more ?? `${message} is still on its way`;
}

/** What the events know of the messages that could still arrive on conn. */
export async function explainNothingFor(events, conn, received = [], onItsWay = null) {
  const endpointOf = new Map(events.filter((e) => e.event === "open").map((e) => [e.conn, e.endpoint]));
  const mine = endpointOf.get(conn);
  const sender = new Map(
    events.filter((e) => e.event === "send" && typeof e.message === "string").map((e) => [e.message, e.conn]),
  );
  const expected = [];
  let opened = false;
  for (const event of events) {
    if (event.event === "open" && event.conn === conn) opened = true;
    if (!opened || typeof event.message !== "string") continue;
    const message = event.message;
    if (event.event === "send" && mine !== undefined && event.to === mine) {
      if (event.conn === conn || endpointOf.get(event.conn) !== mine) expected.push(message);
    } else if (event.event === "reply" && sender.get(message.slice(0, -1)) === conn) {
      expected.push(message);
    }
  }
  const waiting = expected.filter((m) => !received.includes(m));
  if (waiting.length === 0) {
    if (expected.length) return `everything sent to conn ${conn} has arrived (${expected.join(", ")})`;
    return `nothing was sent to conn ${conn}`;
  }
  const parts = [];
  for (const message of waiting) parts.push(await describeMessage(events, message, onItsWay));
  return parts.join("; ");
}
