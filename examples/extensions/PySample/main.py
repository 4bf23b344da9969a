"""The Python sample extension: its command Echo answers with the value it is written."""

from orvix_extension import Extension

extension = Extension()

# A command without a write value (or with null) answers null.
extension.command("Echo", lambda command, context: command.get("writeValue"))

extension.on("init", lambda init: extension.log("info", "Initialised as", (init or {}).get("domain")))
extension.on("shutdown", lambda payload: extension.log("info", "Shutting down"))

extension.start()
