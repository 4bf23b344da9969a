"use strict";
// A WebSocket client on plain TCP, made of `net` and `crypto` alone: the server's local endpoint speaks
// WebSocket, and Node.js has no client of its own without a flag. It does what the endpoint needs: the
// upgrade request (no Origin header), masked text frames out, text frames in (fragmented or not), ping and
// close. The frame reader and the accept key are exported for programs that also listen themselves.

const crypto = require("crypto");
const net = require("net");
const { EventEmitter } = require("events");

const ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const OP_CONTINUATION = 0x0;
const OP_TEXT = 0x1;
const OP_BINARY = 0x2;
const OP_CLOSE = 0x8;
const OP_PING = 0x9;
const OP_PONG = 0xa;

// The Sec-WebSocket-Accept value a server answers a key with.
function acceptKey(key) {
  return crypto.createHash("sha1").update(key + ACCEPT_GUID).digest("base64");
}

// Mask keys come from a pool of random bytes, refilled when used up: one call into the random source per 256
// frames instead of one per frame, which costs more than the rest of a small frame's work.
const MASK_POOL_SIZE = 1024;
const maskPool = Buffer.allocUnsafe(MASK_POOL_SIZE);
let maskOffset = MASK_POOL_SIZE;

function nextMask() {
  if (maskOffset + 4 > MASK_POOL_SIZE) {
    crypto.randomFillSync(maskPool);
    maskOffset = 0;
  }
  const mask = maskPool.subarray(maskOffset, maskOffset + 4);
  maskOffset += 4;
  return mask;
}

// One frame: FIN set; masked with a fresh key when `masked` (what a client sends).
function encodeFrame(opcode, payload, masked) {
  const length = payload.length;
  let headerLength = 2 + (masked ? 4 : 0);
  if (length >= 65536) headerLength += 8;
  else if (length >= 126) headerLength += 2;
  const frame = Buffer.allocUnsafe(headerLength + length);
  frame[0] = 0x80 | opcode;
  let offset = 2;
  if (length >= 65536) {
    frame[1] = 127;
    frame.writeBigUInt64BE(BigInt(length), 2);
    offset = 10;
  } else if (length >= 126) {
    frame[1] = 126;
    frame.writeUInt16BE(length, 2);
    offset = 4;
  } else {
    frame[1] = length;
  }
  if (!masked) {
    payload.copy(frame, offset);
    return frame;
  }
  frame[1] |= 0x80;
  const mask = nextMask();
  mask.copy(frame, offset);
  offset += 4;
  for (let i = 0; i < length; i++) frame[offset + i] = payload[i] ^ mask[i & 3];
  return frame;
}

// Collects bytes and hands out whole messages: `push` returns the completed messages as
// {opcode, payload}, control frames as they come, data frames joined across their continuations.
class FrameReader {
  constructor(maxMessage) {
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.fragmentOpcode = 0;
    this.maxMessage = maxMessage || 2147483647;
  }

  push(chunk) {
    this.buffer = this.buffer.length === 0 ? chunk : Buffer.concat([this.buffer, chunk]);
    const messages = [];
    for (;;) {
      const frame = this.nextFrame();
      if (frame === null) break;
      if (frame.opcode >= 0x8) {
        messages.push(frame);
        continue;
      }
      if (frame.opcode !== OP_CONTINUATION) this.fragmentOpcode = frame.opcode;
      this.fragments.push(frame.payload);
      if (frame.fin) {
        const payload = this.fragments.length === 1 ? this.fragments[0] : Buffer.concat(this.fragments);
        messages.push({ opcode: this.fragmentOpcode, payload });
        this.fragments = [];
      }
    }
    return messages;
  }

  nextFrame() {
    const data = this.buffer;
    if (data.length < 2) return null;
    const fin = (data[0] & 0x80) !== 0;
    const opcode = data[0] & 0x0f;
    const masked = (data[1] & 0x80) !== 0;
    let length = data[1] & 0x7f;
    let offset = 2;
    if (length === 126) {
      if (data.length < 4) return null;
      length = data.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (data.length < 10) return null;
      const big = data.readBigUInt64BE(2);
      if (big > BigInt(this.maxMessage)) throw new Error("WebSocket frame too large");
      length = Number(big);
      offset = 10;
    }
    if (masked) offset += 4;
    if (data.length < offset + length) return null;
    let payload = data.subarray(offset, offset + length);
    if (masked) {
      const mask = data.subarray(offset - 4, offset);
      const unmasked = Buffer.allocUnsafe(length);
      for (let i = 0; i < length; i++) unmasked[i] = payload[i] ^ mask[i & 3];
      payload = unmasked;
    } else {
      payload = Buffer.from(payload);
    }
    this.buffer = data.subarray(offset + length);
    return { fin, opcode, payload };
  }
}

// A client connection. Events: "open", "message" (text), "close" (reason text), "error" (Error).
class WebSocketClient extends EventEmitter {
  constructor(url) {
    super();
    this.url = new URL(url);
    this.socket = null;
    this.open = false;
    this.closed = false;
    this.reader = new FrameReader();
  }

  connect() {
    const key = crypto.randomBytes(16).toString("base64");
    const port = Number(this.url.port || 80);
    const host = this.url.hostname;
    const target = (this.url.pathname || "/") + (this.url.search || "");
    const socket = net.connect({ host, port });
    this.socket = socket;
    socket.setNoDelay(true);
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      if (this.open) {
        this.receive(chunk);
        return;
      }
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      const lines = head.subarray(0, end).toString("latin1").split("\r\n");
      const status = lines[0].split(" ")[1];
      const accept = lines
        .slice(1)
        .map((line) => line.split(":"))
        .find((parts) => parts[0].trim().toLowerCase() === "sec-websocket-accept");
      if (status !== "101" || !accept || accept.slice(1).join(":").trim() !== acceptKey(key)) {
        this.fail(new Error("WebSocket upgrade refused: " + lines[0]));
        return;
      }
      this.open = true;
      this.emit("open");
      const rest = head.subarray(end + 4);
      if (rest.length > 0) this.receive(rest);
    };
    socket.on("data", onData);
    socket.on("error", (error) => this.fail(error));
    socket.on("close", () => this.finish("connection closed"));
    socket.on("connect", () => {
      socket.write(
        "GET " + target + " HTTP/1.1\r\n" +
          "Host: " + host + ":" + port + "\r\n" +
          "Upgrade: websocket\r\n" +
          "Connection: Upgrade\r\n" +
          "Sec-WebSocket-Key: " + key + "\r\n" +
          "Sec-WebSocket-Version: 13\r\n\r\n"
      );
    });
  }

  receive(chunk) {
    let messages;
    try {
      messages = this.reader.push(chunk);
    } catch (error) {
      this.fail(error);
      return;
    }
    for (const message of messages) {
      if (message.opcode === OP_TEXT || message.opcode === OP_BINARY) {
        this.emit("message", message.payload.toString("utf8"));
      } else if (message.opcode === OP_PING) {
        this.socket.write(encodeFrame(OP_PONG, message.payload, true));
      } else if (message.opcode === OP_CLOSE) {
        const reason = message.payload.length > 2 ? message.payload.subarray(2).toString("utf8") : "";
        if (!this.socket.destroyed) this.socket.end(encodeFrame(OP_CLOSE, message.payload.subarray(0, 2), true));
        this.finish(reason || "closed by the server");
      }
    }
  }

  send(text) {
    if (!this.open || this.closed) return false;
    this.socket.write(encodeFrame(OP_TEXT, Buffer.from(text, "utf8"), true));
    return true;
  }

  close() {
    if (this.socket && !this.socket.destroyed) {
      if (this.open) this.socket.write(encodeFrame(OP_CLOSE, Buffer.from([0x03, 0xe8]), true));
      this.socket.end();
    }
    this.finish("closed");
  }

  fail(error) {
    if (this.closed) return;
    this.emit("error", error);
    if (this.socket) this.socket.destroy();
    this.finish(error.message);
  }

  finish(reason) {
    if (this.closed) return;
    this.closed = true;
    const wasOpen = this.open;
    this.open = false;
    this.emit("close", reason, wasOpen);
  }
}

module.exports = {
  WebSocketClient,
  FrameReader,
  encodeFrame,
  acceptKey,
  OP_TEXT,
  OP_CLOSE,
  OP_PING,
  OP_PONG,
};
