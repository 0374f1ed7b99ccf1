// The page's client of localclient, with nothing but the browser's own WebSocket. It connects
// to the endpoint in ?url=, naming its connection (?name=), and each click of Send sends a
// message with a reply SURB to the address in ?to= (hex); the reply it gets is shown.
const params = new URLSearchParams(location.search);
const status = document.getElementById("status");
const button = document.getElementById("send");
const shown = document.getElementById("reply");

const hexBytes = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (pair) => parseInt(pair, 16));
const length = (n) => {
  const field = new DataView(new ArrayBuffer(8));
  field.setBigUint64(0, BigInt(n));
  return new Uint8Array(field.buffer);
};

// A send request: tag 0, the reply-SURB flag, the 96-byte recipient, the message's length, the message.
function sendRequest(recipient, text) {
  const body = new TextEncoder().encode(text);
  const request = new Uint8Array(2 + recipient.length + 8 + body.length);
  request.set([0, 1]);
  request.set(recipient, 2);
  request.set(length(body.length), 2 + recipient.length);
  request.set(body, 2 + recipient.length + 8);
  return request;
}

// A response: a received message (tag 1) is shown; an error response (tag 0) too.
function show(buffer) {
  const bytes = new Uint8Array(buffer);
  const view = new DataView(buffer);
  if (bytes[0] === 0) {
    shown.textContent = "error: " + new TextDecoder().decode(bytes.subarray(1));
    return;
  }
  if (bytes[0] !== 1 || bytes[1] !== 0) return; // only replies (no SURB) are expected here
  const size = Number(view.getBigUint64(2));
  shown.textContent = "reply: " + new TextDecoder().decode(bytes.subarray(10, 10 + size));
}

const target = new URL(params.get("url"));
target.searchParams.set("name", params.get("name") ?? "page");
const socket = new WebSocket(target);
socket.binaryType = "arraybuffer";
let sent = 0;
socket.onopen = () => {
  status.textContent = "connected";
  button.disabled = false;
};
socket.onclose = (event) => {
  status.textContent = `closed (code ${event.code})`;
  button.disabled = true;
};
socket.onmessage = (event) => show(event.data);
button.onclick = () => {
  sent += 1;
  socket.send(sendRequest(hexBytes(params.get("to")), `hello from the page (${sent})`));
  status.textContent = `sent ${sent}`;
};
