"use strict";
// Built from main.ts: the Node.js sample extension, whose command Echo answers with the value it is written.
Object.defineProperty(exports, "__esModule", { value: true });
const extension_1 = require("@orvix/extension");
const extension = new extension_1.Extension();
// A command without a write value (or with null) answers null.
extension.command("Echo", (command) => (command.writeValue === undefined ? null : command.writeValue));
extension.on("init", (init) => extension.log("info", "Initialised as", init.domain));
extension.on("shutdown", () => extension.log("info", "Shutting down"));
extension.start();
