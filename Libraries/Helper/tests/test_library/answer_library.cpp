// A plug-in stand-in for the loader tests: one exported function with a known answer.

extern "C" __attribute__((visibility("default"))) int orvix_test_answer() { return 42; }
