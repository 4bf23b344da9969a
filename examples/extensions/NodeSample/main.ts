// The Node.js sample extension: its command Echo answers with the value it is written. The server runs the
// built script dist/main.js (committed beside this source, so that no build is needed).
import { Extension } from "@orvix/extension";

interface Command {
    symbol: string;
    writeValue?: unknown;
}

const extension = new Extension();

// A command without a write value (or with null) answers null.
extension.command("Echo", (command: Command) => (command.writeValue === undefined ? null : command.writeValue));

extension.on("init", (init: { domain: string }) => extension.log("info", "Initialised as", init.domain));
extension.on("shutdown", () => extension.log("info", "Shutting down"));

extension.start();
