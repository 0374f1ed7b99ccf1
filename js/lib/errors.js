// The kit's errors: each says what happened in the network's own terms.

/** The base of every error the kit throws. */
export class LocalclientError extends Error {
  constructor(message) {
    super(message);
    this.name = new.target.name;
  }
}

/** localclient could not start; the text is its own error line. */
export class StartError extends LocalclientError {}

/** A run broke one or more of the invariants checked when it stopped. */
export class RunError extends LocalclientError {
  constructor(problems, causes = 0) {
    super("the run broke its invariants:\n" + problems.map((p) => `  - ${p}`).join("\n"));
    this.problems = [...problems];
    // How many of the first problems are the causes of others.
    this.causes = causes;
  }
}

/** localclient answered a request with an error response. */
export class ProtocolError extends LocalclientError {
  constructor(text, message = null) {
    super(message === null ? text : `${message}: ${text}`);
    this.text = text;
    this.messageId = message;
  }
}

/** Nothing arrived in time; the text says what the events know of what was expected. */
export class NotReceived extends LocalclientError {}

/** The control API refused a call: its HTTP status and its text. */
export class ControlError extends LocalclientError {
  constructor(status, text) {
    super(`${status}: ${text}`);
    this.status = status;
    this.text = text;
  }
}
