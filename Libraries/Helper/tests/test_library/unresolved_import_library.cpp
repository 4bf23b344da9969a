// A plug-in that imports a function nobody provides, as one built against a newer host would.

extern "C" int orvix_test_function_nobody_provides();

extern "C" __attribute__((visibility("default"))) int orvix_test_call_missing() {
    return orvix_test_function_nobody_provides();
}
