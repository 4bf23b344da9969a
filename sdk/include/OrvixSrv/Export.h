#pragma once

// Marks the classes and functions that the SDK library exports. Everything else is built with hidden
// visibility, so only what carries this mark is part of the library's interface. The same mark serves
// the library and its users: on ELF a default-visibility declaration both exports and imports.
#define ORVIX_SDK_API __attribute__((visibility("default")))
