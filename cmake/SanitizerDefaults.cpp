// Default options of the sanitizers for every program of a sanitizer build. The environment's
// ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS still override them.

extern "C" {

const char* __asan_default_options() {
    return "detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1";
}

const char* __ubsan_default_options() {
    return "print_stacktrace=1";
}

// Leaks inside the system's libraries (Qt's platform plugin, fontconfig) are theirs; ours are never
// suppressed.
const char* __lsan_default_options() {
    return "suppressions=" VARNEL_LSAN_SUPPRESSIONS;
}
}
